"""The contract that opens interfaces.h, taken from the README's section "The contract"."""

import os
import re
import unittest

import helpers
import contract
import tinctagen
from errors import IdlError

README = os.path.join(helpers.GENERATOR, os.pardir, os.pardir, "README.md")

SECTION = """# project

## The contract

What stands before the list speaks of the README and stays there.

- **Threads.** A call blocks
  its thread.

  A second paragraph of the item, long enough to be wrapped at the width of the sources: one two three four five six.
- **Watching.** Records go to a sink:

      tovi::SetRecordSink([](const tovi::Record& record) {

        tovi::DefaultRecordSink(record);
      });

  After the code.

A paragraph after the list.

## Settings

Not part of it.
"""


class ContractTest(unittest.TestCase):
    def test_items_paragraphs_and_code(self):
        self.assertEqual(contract.parse(SECTION), [
            "Threads. A call blocks its thread.",
            "",
            "A second paragraph of the item, long enough to be wrapped at the width of the sources: one two",
            "three four five six.",
            "",
            "Watching. Records go to a sink:",
            "",
            "  tovi::SetRecordSink([](const tovi::Record& record) {",
            "",
            "    tovi::DefaultRecordSink(record);",
            "  });",
            "",
            "After the code.",
            "",
            "A paragraph after the list.",
        ])

    def test_what_it_cannot_carry_is_an_error(self):
        cases = {
            "no section": ("# project\n\n## Other\n\n- item\n", 1, "no section"),
            "no items": ("## The contract\n\nOnly prose.\n", 2, "no list items"),
            "a table": ("## The contract\n\n- item\n\n| a | b |\n", 5, "cannot carry"),
            "a nested list": ("## The contract\n\n- item\n  - nested\n", 4, "cannot carry"),
            "a sub-heading": ("## The contract\n\n- item\n\n### More\n", 5, "cannot carry"),
        }
        for name, (text, line, message) in cases.items():
            with self.subTest(name), self.assertRaises(IdlError) as caught:
                contract.parse(text, "README.md")
            self.assertEqual(caught.exception.line, line)
            self.assertIn(message, caught.exception.message)

    def test_the_readme_opens_interfaces_h(self):
        built = helpers.load(helpers.REAL, expect_totals=True)
        built.contract = contract.read(README)
        header = tinctagen.generate(built)["include/velt/iface/tincta/interfaces.h"]
        opening = header[:header.index("namespace velt::iface::tincta {")]
        with open(README, encoding="utf-8") as f:
            readme = f.read()
        section = readme[readme.index(contract.HEADING):]
        section = section[:section.index("\n## ")]
        titles = re.findall(r"^- \*\*(.+?)\*\*", section, re.M)
        self.assertGreater(len(titles), 3)
        for title in titles:
            self.assertIn("\n// %s " % title, opening)
        self.assertTrue(all(len(line) <= 100 for line in opening.splitlines()))


if __name__ == "__main__":
    unittest.main()
