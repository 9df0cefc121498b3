// Number fields of an edit request that are no 32-bit integer refuse their
// op in the check pass, where the "requires" check of that field stands;
// values that are whole integers keep the meaning the conversion gives them.
//
// Every case runs on an empty record, so an op that passes the checks fails
// in the application pass with a message that shows the value read (the
// record has no node and no texconfig for it to name).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "edit/edit.hpp"
#include "model/fields.hpp"

namespace {

struct number_case {
    std::string name;
    std::string text;  // the whole request
    std::string message;
};

void PrintTo(const number_case& c, std::ostream* os) { *os << c.name; }

std::string in_list(const std::string& objects) { return "{\"ops\":[" + objects + "]}"; }

// One rebind_texture op whose "node_id" value is `value`, as written.
std::string rebind_node(const std::string& value) {
    return in_list("{\"op\":\"rebind_texture\",\"node_id\":" + value + ",\"texconfig_index\":0}");
}

const std::string node_not_integer = "op 0: node_id is not a 32-bit integer";
std::string node_read_as(const std::string& v) { return "op 0 failed: rebind_texture: invalid node_id " + v; }

std::vector<number_case> cases() {
    std::vector<number_case> c = {
        // Values that are no 32-bit integer refuse the op.
        {"quoted_number", rebind_node("\"5\""), node_not_integer},
        {"fraction", rebind_node("1.9"), node_not_integer},
        {"exponent", rebind_node("1e3"), node_not_integer},
        {"bad_octal_digit", rebind_node("08"), node_not_integer},
        {"hex_prefix_without_digits", rebind_node("0x"), node_not_integer},
        {"negative_hex_prefix_without_digits", rebind_node("-0x"), node_not_integer},
        {"null", rebind_node("null"), node_not_integer},
        {"true", rebind_node("true"), node_not_integer},
        {"array", rebind_node("[2]"), node_not_integer},
        {"sign_alone", rebind_node("-"), node_not_integer},
        {"empty_value", rebind_node(""), node_not_integer},
        {"semicolon_after_digits", rebind_node("5;"), node_not_integer},
        {"colon_after_digits", rebind_node("5:"), node_not_integer},
        {"two_pow_32", rebind_node("4294967296"), node_not_integer},
        {"below_int32_min", rebind_node("-2147483649"), node_not_integer},
        {"saturating_high", rebind_node("99999999999999999999"), node_not_integer},
        {"key_at_end_of_text", "{\"ops\":[{\"op\":\"rebind_texture\",\"texconfig_index\":0,\"node_id\":",
         node_not_integer},
        {"key_and_colon_space_at_end_of_text", "{\"ops\":[{\"op\":\"rebind_texture\",\"texconfig_index\":0,\"node_id\": ",
         node_not_integer},

        // Whole integers keep their meaning.
        {"hex", rebind_node("0x1F"), node_read_as("31")},
        {"octal", rebind_node("010"), node_read_as("8")},
        {"plus_sign", rebind_node("+7"), node_read_as("7")},
        {"minus_zero", rebind_node("-0"), node_read_as("0")},
        {"own_leading_vertical_tab", rebind_node("\v12"), node_read_as("12")},
        {"quote_of_next_key_directly_after",
         in_list("{\"op\":\"rebind_texture\",\"node_id\":3\"texconfig_index\":0}"), node_read_as("3")},
        {"digits_at_end_of_text", "{\"ops\":[{\"op\":\"rebind_texture\",\"texconfig_index\":0,\"node_id\":4",
         node_read_as("4")},
        {"closing_brace", in_list("{\"op\":\"rebind_texture\",\"texconfig_index\":0,\"node_id\":6}"), node_read_as("6")},
        {"closing_bracket", "{\"ops\":[{\"op\":\"rebind_texture\",\"texconfig_index\":0,\"node_id\":6]",
         node_read_as("6")},
        {"int32_max", rebind_node("2147483647"), node_read_as("2147483647")},
        // In range, but negative once read: the field counts as not given.
        {"u32_max_reads_minus_one", rebind_node("4294967295"), "op 0: rebind_texture requires node_id"},
        {"int32_min", rebind_node("-2147483648"), "op 0: rebind_texture requires node_id"},
        {"int32_max_plus_one", rebind_node("2147483648"), "op 0: rebind_texture requires node_id"},

        // The last assignment decides, and names the key.
        {"later_whole_value_clears_the_mark", in_list("{\"op\":\"rebind_texture\",\"node_id\":1.5,\"node_id\":9,"
                                                      "\"texconfig_index\":0}"),
         node_read_as("9")},
        {"later_bad_value_sets_the_mark", in_list("{\"op\":\"rebind_texture\",\"node_id\":9,\"node_id\":1.5,"
                                                  "\"texconfig_index\":0}"),
         node_not_integer},
        {"texture_id_named_as_written",
         in_list("{\"op\":\"set_texconfig_ptr\",\"texconfig_index\":0,\"texture_id\":1.5}"),
         "op 0: texture_id is not a 32-bit integer"},
        {"ptr_raw_after_texture_id", in_list("{\"op\":\"set_texconfig_ptr\",\"texconfig_index\":0,\"texture_id\":7,"
                                             "\"ptr_raw\":null}"),
         "op 0: ptr_raw is not a 32-bit integer"},
        {"texture_id_after_bad_ptr_raw", in_list("{\"op\":\"set_texconfig_ptr\",\"texconfig_index\":0,\"ptr_raw\":null,"
                                                 "\"texture_id\":7}"),
         "op 0 failed: set_texconfig_ptr: invalid texconfig_index 0"},
        {"bad_texture_id_after_ptr_raw", in_list("{\"op\":\"set_texconfig_ptr\",\"texconfig_index\":0,\"ptr_raw\":7,"
                                                 "\"texture_id\":0x}"),
         "op 0: texture_id is not a 32-bit integer"},

        // Order among the checks of one op.
        {"toggle_part_name_before_child", in_list("{\"op\":\"add_toggle\",\"child_node_id\":1.5}"),
         "op 0: add_toggle requires part_name"},
        {"toggle_child_after_part_name", in_list("{\"op\":\"add_toggle\",\"part_name\":\"HAT\",\"child_node_id\":1.5}"),
         "op 0: child_node_id is not a 32-bit integer"},
        {"rebind_node_before_texconfig", in_list("{\"op\":\"rebind_texture\",\"node_id\":true,\"texconfig_index\":true}"),
         node_not_integer},
        {"rebind_missing_node_before_bad_texconfig", in_list("{\"op\":\"rebind_texture\",\"texconfig_index\":1e3}"),
         "op 0: rebind_texture requires node_id"},
        {"rebind_texconfig_after_node", in_list("{\"op\":\"rebind_texture\",\"node_id\":1,\"texconfig_index\":1e3}"),
         "op 0: texconfig_index is not a 32-bit integer"},
        {"set_ptr_texconfig_before_ptr", in_list("{\"op\":\"set_texconfig_ptr\",\"texconfig_index\":\"1\",\"ptr_raw\":\"2\"}"),
         "op 0: texconfig_index is not a 32-bit integer"},
        {"set_ptr_missing_texconfig_before_bad_ptr", in_list("{\"op\":\"set_texconfig_ptr\",\"ptr_raw\":2.5}"),
         "op 0: set_texconfig_ptr requires texconfig_index"},
        {"set_ptr_missing_ptr", in_list("{\"op\":\"set_texconfig_ptr\",\"texconfig_index\":1}"),
         "op 0: set_texconfig_ptr requires ptr_raw"},

        // Fields an op does not use are not checked; marks do not carry over.
        {"unused_fields_ignored", in_list("{\"op\":\"add_toggle\",\"part_name\":\"HAT\",\"child_node_id\":0,"
                                          "\"node_id\":1.5,\"texconfig_index\":null,\"ptr_raw\":\"x\"}"),
         "op 0 failed: add_toggle: invalid child_node_id 0"},
        {"each_op_starts_without_marks", in_list("{\"op\":\"add_toggle\",\"part_name\":\"HAT\",\"child_node_id\":0,"
                                                 "\"node_id\":1.5},{\"op\":\"rebind_texture\",\"texconfig_index\":0}"),
         "op 1: rebind_texture requires node_id"},
        {"later_op_index", in_list("{\"op\":\"set_texconfig_ptr\",\"texconfig_index\":0,\"ptr_raw\":1},"
                                   "{\"op\":\"set_texconfig_ptr\",\"texconfig_index\":0,\"ptr_raw\":1.0}"),
         "op 1: ptr_raw is not a 32-bit integer"},
        {"unknown_op_before_later_bad_number", in_list("{\"op\":\"drop\"},{\"op\":\"rebind_texture\",\"node_id\":x}"),
         "op 0: unknown op type 'drop'"},
        {"bad_number_before_later_unknown_op", in_list("{\"op\":\"rebind_texture\",\"node_id\":x},{\"op\":\"drop\"}"),
         node_not_integer},
        {"reader_failure_first", "{\"ops\":{\"op\":\"rebind_texture\",\"node_id\":x}}", "failed to parse edit ops JSON"},
    };

    // The byte right after the digits: the six white-space bytes and the
    // value separators end a whole number; any other byte does not.
    const std::vector<std::pair<std::string, char>> enders = {
        {"space", ' '}, {"tab", '\t'}, {"line_feed", '\n'}, {"vertical_tab", '\v'},
        {"form_feed", '\f'}, {"carriage_return", '\r'}, {"comma", ','},
    };
    for (const auto& [name, byte] : enders)
        c.push_back({"ends_at_" + name, in_list("{\"op\":\"rebind_texture\",\"texconfig_index\":0,\"node_id\":5" +
                                                std::string(1, byte) + "}"),
                     node_read_as("5")});
    for (const auto& [name, byte] : std::vector<std::pair<std::string, char>>{
             {"letter", 'x'}, {"dot", '.'}, {"slash", '/'}, {"open_brace", '{'}, {"open_bracket", '['}, {"digit_9_in_octal", '9'}})
        c.push_back({"refused_at_" + name, in_list("{\"op\":\"rebind_texture\",\"texconfig_index\":0,\"node_id\":05" +
                                                   std::string(1, byte) + "}"),
                     node_not_integer});
    return c;
}

class EditNumbers : public ::testing::TestWithParam<number_case> {};

TEST_P(EditNumbers, RefusedOrReadAsWritten) {
    const number_case& nc = GetParam();
    // Exactly the text and its terminator, so a sanitizer build catches a read past the end.
    std::vector<char> text(nc.text.begin(), nc.text.end());
    text.push_back('\0');
    auto m = std::make_unique<km::model>();
    const std::optional<km::fault> why = km::apply_edits(*m, text.data());
    ASSERT_TRUE(why) << nc.text;
    EXPECT_EQ(why->message, nc.message) << nc.text;
    EXPECT_EQ(m->num_nodes, 0);
}

INSTANTIATE_TEST_SUITE_P(EditRequest, EditNumbers, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<number_case>& info) { return info.param.name; });

// A refused number leaves the record as read: the check pass runs before any op is applied.
TEST(EditNumbersOrder, ARefusedNumberStopsEveryOpBeforeIt) {
    auto m = std::make_unique<km::model>();
    m->num_nodes = 2;
    m->root = 0;
    m->nodes[0] = km::blank_node(0);
    m->nodes[1] = km::blank_node(1);
    m->nodes[0].child = 1;
    m->nodes[1].parent = 0;
    m->numtexconfigs = 1;
    const char text[] =
        "{\"ops\":[{\"op\":\"add_toggle\",\"part_name\":\"HAT\",\"child_node_id\":1},"
        "{\"op\":\"set_texconfig_ptr\",\"texconfig_index\":0,\"ptr_raw\":83886080},"
        "{\"op\":\"set_texconfig_ptr\",\"texconfig_index\":0,\"ptr_raw\":\"83886080\"}]}";
    const std::optional<km::fault> why = km::apply_edits(*m, text);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->message, "op 2: ptr_raw is not a 32-bit integer");
    EXPECT_EQ(m->num_nodes, 2);
    EXPECT_EQ(m->numparts, 0);
    EXPECT_EQ(m->texconfigs[0].ptr_raw, 0u);
}

}  // namespace
