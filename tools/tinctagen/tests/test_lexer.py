import unittest

import helpers  # noqa: F401
import lexer
from errors import IdlError


class LexerTest(unittest.TestCase):
    def test_tokens_lines_and_punctuation(self):
        tokens = lexer.tokenize("enum A {\n  A_X, // note\n}\nvendaro::B<C>", "t.idl")
        self.assertEqual([(t.text, t.line) for t in tokens],
                         [("enum", 1), ("A", 1), ("{", 1), ("A_X", 2), (",", 2), ("}", 3),
                          ("vendaro", 4), ("::", 4), ("B", 4), ("<", 4), ("C", 4), (">", 4), ("", 4)])
        self.assertEqual(tokens[-1].kind, lexer.EOF)

    def test_doc_comments_ride_on_the_next_token(self):
        tokens = lexer.tokenize("/// first\n///second\nenum A\n// plain\nvalue", "t.idl")
        self.assertEqual(tokens[0].doc, ("first", "second"))
        self.assertEqual(tokens[1].doc, ())

    def test_plain_comment_ends_a_doc_block(self):
        tokens = lexer.tokenize("/// stale\n// plain\nenum", "t.idl")
        self.assertEqual(tokens[0].doc, ())

    def test_errors_name_file_and_line(self):
        for text, message in [("enum\n\n#", "t.idl:3:1: unexpected character '#'"),
                              ("a : b", "t.idl:1:3: expected '::'")]:
            with self.subTest(text=text):
                with self.assertRaises(IdlError) as caught:
                    lexer.tokenize(text, "t.idl")
                self.assertEqual(str(caught.exception), message)


if __name__ == "__main__":
    unittest.main()
