import unittest

import helpers
import naming


class AccessorNameTest(unittest.TestCase):
    def test_rule_on_the_awkward_names(self):
        cases = {
            "CM_set": "CMSet",
            "is_G7": "IsG7",
            "Lab_color": "LabColor",
            "g7_grayscale_compliance_tresholds": "G7GrayscaleComplianceTresholds",
            "avg_delta_e00": "AvgDeltaE00",
            "avg_delta_l_k": "AvgDeltaLK",
            "avg_delta_ch_cmy": "AvgDeltaChCmy",
            "uv_filtered": "UvFiltered",
            "C": "C",
            "c": "C",
            "number_of_decimals": "NumberOfDecimals",
            "x": "X",
        }
        for stored, suffix in cases.items():
            with self.subTest(stored=stored):
                self.assertEqual(naming.accessor_suffix(stored), suffix)

    def test_all_five_accessors(self):
        field = helpers.build("value V { optional int CM_set; }").values[0].fields[0]
        self.assertEqual([naming.getter(field), naming.setter(field), naming.has(field), naming.clear(field),
                          naming.get_or_default(field)],
                         ["getCMSet", "setCMSet", "hasCMSet", "clearCMSet", "getOrDefaultCMSet"])


class CppSpellingTest(unittest.TestCase):
    def setUp(self):
        self.mini = helpers.load(helpers.MINI)

    def test_field_types(self):
        holder = self.mini.types["Holder"]
        self.assertEqual([naming.field_cpp_type(f) for f in holder.fields],
                         ["std::optional<std::string>", "std::string", "bool", "SheetSide",
                          "vendaro::RenderingIntent", "Point", "std::optional<Point>", "Ints", "Points",
                          "std::optional<Points>", "std::shared_ptr<ISpotcolor>",
                          "std::optional<std::shared_ptr<ISpotcolor>>"])

    def test_parameter_forms(self):
        server = self.mini.interfaces[0]
        self.assertEqual([naming.param_decl(p) for m in server.methods for p in m.params],
                         ["const std::string& name", "const std::string& name", "Holder& holder",
                          "SheetSide side", "vendaro::RenderingIntent intent", "bool force", "const Ints& ids",
                          "std::shared_ptr<IListener> listener"])

    def test_fallback_parameters(self):
        holder = self.mini.types["Holder"]
        self.assertEqual([naming.fallback_param(f) for f in holder.optional_fields],
                         ["const std::string& fallback", "const Point& fallback", "const Points& fallback",
                          "std::shared_ptr<ISpotcolor> fallback"])

    def test_ids_and_guards(self):
        find = self.mini.interfaces[0].methods[1]
        self.assertEqual(naming.method_id_name(find), "kIServer_find")
        self.assertEqual(naming.release_id_name(self.mini.interfaces[1]), "kISpotcolor_release")
        self.assertEqual(naming.guard("include/velt/iface/tincta/enums.h"), "VELT_IFACE_TINCTA_ENUMS_H_")
        self.assertEqual(naming.guard("src/records.h"), "TINCTA_SRC_RECORDS_H_")


if __name__ == "__main__":
    unittest.main()
