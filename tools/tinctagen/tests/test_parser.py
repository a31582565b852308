import unittest

import helpers
import parser
from errors import IdlError


class ParserTest(unittest.TestCase):
    def test_mini_declarations(self):
        with open(helpers.MINI) as f:
            mini = parser.parse(f.read(), "mini.idl")
        self.assertEqual([e.name for e in mini.enums], ["SheetSide", "Mode"])
        self.assertEqual([x.name for x in mini.enums[0].enumerators], ["SHEETSIDE_FRONT", "SHEETSIDE_BACK"])
        self.assertEqual(mini.enums[0].doc, ("Sides of a sheet.",))
        self.assertEqual(mini.enums[1].enumerators[1].doc, ("Slower, better.",))
        holder = mini.values[1]
        self.assertEqual(holder.doc, ("Holds one field of every kind.",))
        self.assertEqual(holder.fields[0].doc, ("Absent until set.",))
        self.assertEqual([(f.name, f.type.written, f.optional) for f in holder.fields[:3]],
                         [("label", "string", True), ("CM_set", "string", False), ("is_G7", "bool", False)])
        self.assertEqual(holder.fields[4].type.written, "vendaro::RenderingIntent")
        self.assertEqual(holder.fields[8].type.written, "vector<Point>")
        self.assertEqual(holder.fields[8].type.element.written, "Point")
        self.assertEqual([(l.name, l.is_class) for l in mini.lists][:3],
                         [("Ints", True), ("Modes", True), ("Points", False)])
        server = mini.interfaces[0]
        self.assertEqual((server.name, server.side), ("IServer", "service"))
        find = server.methods[1]
        self.assertEqual([(p.name, p.type.written, p.out) for p in find.params],
                         [("name", "string", False), ("holder", "Holder", True)])
        self.assertEqual(mini.interfaces[2].side, "client")

    def test_contextual_keywords_are_names_elsewhere(self):
        m = parser.parse("value V { int value; optional int optional; int out; }\n"
                         "interface IA implemented_by service { void f(int out, out V value); }", "t.idl")
        self.assertEqual([(f.name, f.optional) for f in m.values[0].fields],
                         [("value", False), ("optional", True), ("out", False)])
        self.assertEqual([(p.name, p.out) for p in m.interfaces[0].methods[0].params],
                         [("out", False), ("value", True)])

    def test_syntax_errors(self):
        cases = [
            ("enum E { }", "t.idl:1:6: enumeration 'E' has no enumerators"),
            ("enum E { E_A E_B }", "t.idl:1:14: expected '}' or ',' after an enumerator, found 'E_B'"),
            ("value V { }", "t.idl:1:7: value class 'V' has no fields"),
            ("value V {\n int x;", "t.idl:2:8: expected a type, found end of file"),
            ("list L = set int;", "t.idl:1:10: expected 'class' or 'vector', found 'set'"),
            ("interface IA implemented_by nobody { }", "t.idl:1:29: expected 'service' or 'client', found 'nobody'"),
            ("interface IA implemented_by client {\n void f(int a int b); }",
             "t.idl:2:15: expected ',' or ')' after a parameter, found 'int'"),
            ("value V { other::T x; }", "t.idl:1:11: unknown namespace 'other'"),
            ("struct S {}", "t.idl:1:1: expected 'enum', 'value', 'list' or 'interface', found 'struct'"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(IdlError) as caught:
                    parser.parse(text, "t.idl")
                self.assertEqual(str(caught.exception), message)


if __name__ == "__main__":
    unittest.main()
