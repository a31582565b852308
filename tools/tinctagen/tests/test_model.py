import collections
import re
import unittest

import helpers
import model as m


class MiniModelTest(unittest.TestCase):
    def setUp(self):
        self.mini = helpers.load(helpers.MINI)

    def test_kinds_resolve(self):
        holder = self.mini.types["Holder"]
        self.assertEqual([f.type.kind for f in holder.fields],
                         [m.STRING, m.STRING, m.BOOL, m.ENUM, m.VENDARO_ENUM, m.VALUE, m.VALUE, m.LIST_CLASS,
                          m.VECTOR, m.VECTOR, m.INTERFACE, m.INTERFACE])
        points = holder.fields[8].type
        self.assertEqual((points.name, points.decl), ("Points", self.mini.types["Points"]))
        self.assertEqual(holder.fields[4].type.vendaro_name, "RenderingIntent")
        self.assertEqual([l.element.kind for l in self.mini.lists],
                         [m.INT, m.ENUM, m.VALUE, m.LIST_CLASS, m.INTERFACE])

    def test_numbering(self):
        ids = [(i.name, i.release_id, [x.id for x in i.methods]) for i in self.mini.interfaces]
        self.assertEqual(ids, [("IServer", 1, [2, 3, 4, 5]), ("ISpotcolor", 6, [7]), ("IListener", 8, [9])])
        self.assertEqual([x.position for x in self.mini.interfaces[0].methods], [0, 1, 2, 3])
        self.assertEqual(self.mini.interfaces[0].methods[1].out_param.name, "holder")
        self.assertEqual(self.mini.interfaces[1].short_name, "Spotcolor")

    def test_checksum_covers_the_protocol_not_the_wording(self):
        with open(helpers.MINI) as f:
            text = f.read()
        checksum = self.mini.checksum
        self.assertRegex(checksum, r"^[0-9A-F]{32}$")
        renamed = text.replace("bool find(string name,", "bool find(string text,").replace("// One", "// 1")
        self.assertEqual(helpers.build(renamed, "other.idl").checksum, checksum)
        for change in [("int x;", "int z;"), ("MODE_FINE,", "MODE_FINE, MODE_BEST,"),
                       ("optional Point maybe_point", "Point maybe_point"),
                       ("void setSide(SheetSide side,", "void setSide(Mode side,")]:
            with self.subTest(change=change):
                self.assertNotEqual(helpers.build(text.replace(*change)).checksum, checksum)


class RealModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.real = helpers.load(helpers.REAL, expect_totals=True)

    def test_totals(self):
        totals = self.real.totals()
        for key, expected in {"enums": 31, "enumerators": 176, "values": 52, "fields": 196, "optional fields": 29,
                              "list classes": 12, "vectors": 23, "interfaces": 33, "methods": 284,
                              "first id": 1, "last id": 317, "out params": 11, "void methods": 96}.items():
            self.assertEqual(totals[key], expected, key)

    def test_field_kinds(self):
        fields = [f for v in self.real.values for f in v.fields]
        kinds = collections.Counter(f.type.kind for f in fields)
        self.assertEqual(kinds, {m.INT: 40, m.DOUBLE: 30, m.BOOL: 21, m.ENUM: 24, m.VENDARO_ENUM: 2, m.STRING: 32,
                                 m.VALUE: 32, m.LIST_CLASS: 5, m.VECTOR: 8, m.INTERFACE: 2})
        optional = collections.Counter(f.type.kind for f in fields if f.optional)
        self.assertEqual(optional, {m.VALUE: 16, m.STRING: 5, m.INT: 3, m.VECTOR: 2, m.BOOL: 1, m.ENUM: 1,
                                    m.INTERFACE: 1})

    def test_named_ids_and_accessors(self):
        iface = {i.name: i for i in self.real.interfaces}
        methods = {(x.interface.name, x.name): x for x in self.real.methods}
        self.assertEqual(iface["IServer"].release_id, 1)
        self.assertEqual(iface["ICMSet"].release_id, 131)
        self.assertEqual(methods[("ICMSet", "isG7")].id, 152)
        self.assertEqual(methods[("IActionReply", "actionCompleted")].id, 317)
        self.assertEqual(iface["IActionReply"].release_id, 316)
        fields = {(f.owner.name, f.name): f for v in self.real.values for f in v.fields}
        self.assertEqual(fields[("CMYKContext", "CM_set")].accessor, "CMSet")
        self.assertEqual(fields[("OutputProfile", "is_G7")].accessor, "IsG7")

    def test_every_id_once(self):
        ids = sorted([i.release_id for i in self.real.interfaces] + [x.id for x in self.real.methods])
        self.assertEqual(ids, list(range(1, 318)))

    def test_out_parameters_are_the_listed_ones(self):
        outs = sorted("%s::%s" % (x.interface.name, x.name) for x in self.real.methods if x.out_param)
        self.assertEqual(outs, sorted([
            "ICurvePresets::get", "IProfiles::get", "IProfiles::getCopy", "IProfiles::parse",
            "ISpotcolors::exportLibrary", "ISpotcolors::parseLibrary", "ISpotcolors::addLibrary",
            "ISpotcolors::get", "ISpotcolors::getFromLibrary", "ISpotcolors::getCopy",
            "IColorMappings::getColorMappingGroupByName"]))
        self.assertTrue(all(x.result.kind == m.BOOL for x in self.real.methods if x.out_param))

    def test_dump_lists_every_declaration(self):
        dump = m.dump(self.real)
        self.assertIn("  152 bool isG7() [bool]", dump)
        self.assertEqual(len(re.findall(r"^value ", dump, re.M)), 52)


if __name__ == "__main__":
    unittest.main()
