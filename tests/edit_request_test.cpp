// The request reader: request texts and the op records (or the message) each
// must give. The reader's leniency is part of the command's contract, so the
// odd cases here are as binding as the ordinary ones.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "edit/edit.hpp"

namespace {

struct want_op {
    std::string op{};
    std::string part{};
    std::int32_t child = -1;
    std::int32_t node = -1;
    std::int32_t tex = -1;
    std::int32_t ptr = -1;
};

struct request_case {
    std::string name;
    std::string text;
    std::vector<want_op> ops;  // empty when the request must fail
    std::string error;
};

// Test names and failure lines show the case name, not the bytes of the record.
void PrintTo(const request_case& c, std::ostream* os) { *os << c.name; }

std::string rep(std::size_t n, char c) { return std::string(n, c); }

std::string in_list(const std::string& objects) { return "{\"ops\":[" + objects + "]}"; }

std::string n_objects(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ',';
        s += "{\"node_id\":";
        s += std::to_string(i);
        s += '}';
    }
    return s;
}

std::vector<want_op> n_ops(int n) {
    std::vector<want_op> v;
    for (int i = 0; i < n; ++i) v.push_back({.node = i});
    return v;
}

// One op whose "node_id" value is the given text.
request_case node_id_as(const std::string& name, const std::string& value, std::int32_t got) {
    return {name, in_list("{\"node_id\":" + value + "}"), {{.node = got}}, ""};
}

const std::string parse_fail = "failed to parse edit ops JSON";
const std::string no_ops = "no ops found in input";

std::vector<request_case> cases() {
    std::vector<request_case> c = {
        // Shape of the request.
        {"plain", in_list(R"({"op":"add_toggle","part_name":"HAT","child_node_id":3})"),
         {{.op = "add_toggle", .part = "HAT", .child = 3}}, ""},
        {"no_colons_no_commas", R"({"ops"[{"op""add_toggle""part_name""HAT""child_node_id"3}]})",
         {{.op = "add_toggle", .part = "HAT", .child = 3}}, ""},
        {"ends_after_number", R"({"ops":[{"op":"set_texconfig_ptr","texconfig_index":2,"ptr_raw":77)",
         {{.op = "set_texconfig_ptr", .tex = 2, .ptr = 77}}, ""},
        {"extra_commas", "{\"ops\":[ , , {\"op\":\"x\"} , , ]}", {{.op = "x"}}, ""},
        {"two_objects_no_comma_then_junk", R"({"ops":[{"op":"a"}{"op":"b"}] not json at all {{{)",
         {{.op = "a"}, {.op = "b"}}, ""},
        {"first_level_array", R"(["ops" [{"op":"a"}]])", {{.op = "a"}}, ""},
        {"skipped_keys_before_ops", R"({"v":12,"s":"x","o":{"ops":[]},"a":[1,[2]],"ops":[{"op":"a"}]})",
         {{.op = "a"}}, ""},
        {"ends_after_first_brace", "{\"ops\":[{", {{}}, ""},
        // A scalar first-level value ends at "]" too, and that bracket is counted.
        {"scalar_value_ends_at_close_bracket", R"({"a":1][ "ops":[{"op":"a"}]])", {{.op = "a"}}, ""},
        {"stray_words_in_object", R"({"ops":[{ junk "node_id":4 more junk }]})", {{.node = 4}}, ""},
        {"duplicate_key_later_wins", in_list(R"({"node_id":1,"node_id":2,"op":"a","op":"b"})"),
         {{.op = "b", .node = 2}}, ""},
        {"texture_id_after_ptr_raw", in_list(R"({"ptr_raw":1,"texture_id":2})"), {{.ptr = 2}}, ""},
        {"ptr_raw_after_texture_id", in_list(R"({"texture_id":2,"ptr_raw":1})"), {{.ptr = 1}}, ""},
        {"escape_kept_as_bytes", in_list(R"({"part_name":"\u0048AT"})"), {{.part = R"(\u0048AT)"}}, ""},
        {"backslash_quote_ends_string", in_list(R"({"op":"a\","node_id":3})"), {{.op = "a\\", .node = 3}}, ""},
        {"nested_object_value_ends_op", in_list(R"({"op":"r","x":{"a":1},"texconfig_index":3},{"op":"b"})"),
         {{.op = "r"}}, ""},
        {"nested_array_value_pass_stops_at_comma", in_list(R"({"x":[1,2],"node_id":3})"), {{.node = 3}}, ""},
        {"close_bracket_does_not_end_value_pass", in_list(R"({"x":[1]"node_id":3})"), {{}}, ""},
        {"zero_byte_ends_text", std::string(R"({"ops":[{"op":"a"})") + '\0' + R"(,{"op":"b"}]})", {{.op = "a"}}, ""},

        // Failures of the scan.
        {"empty", "", {}, parse_fail},
        {"no_brackets", "ops: add_toggle", {}, parse_fail},
        {"ops_nested", R"({"outer":{"ops":[{"op":"a"}]}})", {}, parse_fail},
        {"ops_at_depth_two", R"([["ops":[{"op":"a"}]]])", {}, parse_fail},
        {"depth_below_zero", R"(]{"ops":[{"op":"a"}]})", {}, parse_fail},
        {"ops_is_object", R"({"ops":{"op":"a"}})", {}, parse_fail},
        {"ops_value_missing", R"({"ops":)", {}, parse_fail},
        // Only a key of exactly "ops" names the op list.
        {"longer_key_is_not_ops", R"({"opsx":[{"op":"a"}]})", {}, parse_fail},
        {"shorter_key_is_not_ops", R"({"op":[{"op":"a"}]})", {}, parse_fail},
        {"upper_case_is_not_ops", R"({"OPS":[{"op":"a"}]})", {}, parse_fail},
        {"ops_after_longer_key", R"({"opsx":[{"op":"x"}],"ops":[{"op":"a"}]})", {{.op = "a"}}, ""},
        {"first_ops_wins_even_if_bad", R"({"ops":1,"ops":[{"op":"a"}]})", {}, parse_fail},
        {"vertical_tab_is_not_space", "{\"ops\":\v[{}]}", {}, parse_fail},
        {"text_ends_in_skipped_value", R"({"a":[1,2)", {}, parse_fail},
        {"bracket_in_string_of_skipped_value", R"({"a":["]"],"ops":[{"op":"x"}]})", {}, parse_fail},
        {"zero_byte_before_list", std::string(R"({"ops")") + '\0' + R"(:[{}]})", {}, parse_fail},
        {"empty_list", R"({"ops":[]})", {}, no_ops},
        {"list_ends_at_text_end", R"({"ops":[ , )", {}, no_ops},
        {"number_before_objects", R"({"ops":[1,{"op":"a"}]})", {}, no_ops},

        // Numbers: base 0, saturating 64-bit, low 32 bits kept.
        node_id_as("octal", "010", 8),
        node_id_as("hex", "0x1F", 31),
        node_id_as("plus_sign", "+7", 7),
        node_id_as("minus_sign", "-5", -5),
        node_id_as("fraction_cut", "1.9", 1),
        node_id_as("exponent_cut", "1e3", 1),
        node_id_as("bad_octal_digit", "08", 0),
        node_id_as("u32_max", "4294967295", -1),
        node_id_as("hex_u32_max", "0xFFFFFFFF", -1),
        node_id_as("two_pow_32", "4294967296", 0),
        node_id_as("int_max_plus_one", "2147483648", INT32_MIN),
        node_id_as("saturates_high", "99999999999999999999", -1),
        node_id_as("saturates_low", "-99999999999999999999", 0),
        node_id_as("own_vertical_tab", "\v12", 12),
        node_id_as("true_is_zero", "true", 0),
        {"quoted_number_is_zero_then_a_key", in_list(R"({"node_id":"5","op":"a"})"), {{.op = "a", .node = 0}}, ""},
        {"number_at_text_end", R"({"ops":[{"child_node_id":)", {{.child = 0}}, ""},

        // "op"/"part_name" values that are not strings leave the field as it was.
        {"op_value_number", in_list(R"({"op":5,"part_name":"HAT"})"), {{.part = "HAT"}}, ""},
        {"op_value_bool_keeps_earlier", in_list(R"({"op":"add_toggle","op":true,"node_id":1})"),
         {{.op = "add_toggle", .node = 1}}, ""},
        {"part_name_value_object", in_list(R"({"part_name":{"x":1},"node_id":4})"), {{}}, ""},
        {"op_value_at_text_end", R"({"ops":[{"op":)", {{}}, ""},

        // Op count limit.
        {"sixty_four_ops", in_list(n_objects(64)), n_ops(64), ""},
        {"sixty_four_ops_trailing_commas", "{\"ops\":[" + n_objects(64) + " , ,]}", n_ops(64), ""},
        {"sixty_four_ops_then_number", "{\"ops\":[" + n_objects(64) + ",7,{}]}", n_ops(64), ""},
        {"sixty_five_ops", in_list(n_objects(65)), {}, "too many ops (max 64)"},
        {"sixty_five_ops_no_commas", "{\"ops\":[" + n_objects(64) + " {", {}, "too many ops (max 64)"},
    };

    // String limits, each at its edge and one past it.
    const std::string op31 = rep(31, 'a');
    c.push_back({"op_value_31", in_list("{\"op\":\"" + op31 + "\",\"node_id\":5}"), {{.op = op31, .node = 5}}, ""});
    // The 32nd byte is stray text, the closing quote opens a key that runs to
    // the next quote, and the key after the long value is lost with its value.
    c.push_back({"op_value_32", in_list("{\"op\":\"" + op31 + "b\",\"part_name\":\"HAT\",\"node_id\":5}"),
                 {{.op = op31, .node = 5}}, ""});
    c.push_back({"part_name_32", in_list("{\"part_name\":\"" + rep(32, 'P') + "\"}"), {{.part = rep(31, 'P')}}, ""});

    c.push_back({"op_key_63", in_list("{\"" + rep(62, 'k') + "}\":1,\"node_id\":5}"), {{.node = 5}}, ""});
    // Cut at 63 bytes, the value starts at the key's "}", which ends the object.
    c.push_back({"op_key_64", in_list("{\"" + rep(63, 'k') + "}\":1,\"node_id\":5}"), {{}}, ""});

    c.push_back({"unknown_string_255", in_list("{\"x\":\"" + rep(255, 's') + "\",\"node_id\":5}"), {{.node = 5}}, ""});
    c.push_back({"unknown_string_256", in_list("{\"x\":\"" + rep(256, 's') + "\",\"node_id\":5}"), {{}}, ""});

    c.push_back({"first_level_key_127", "{\"" + rep(126, 'k') + "{\":1,\"ops\":[{\"op\":\"a\"}]}", {{.op = "a"}}, ""});
    // Cut at 127 bytes, the value starts at the key's "{" and swallows the rest.
    c.push_back({"first_level_key_128", "{\"" + rep(127, 'k') + "{\":1,\"ops\":[{\"op\":\"a\"}]}", {}, parse_fail});

    c.push_back({"first_level_string_127", "{\"k\":\"" + rep(127, 's') + "\",\"ops\":[{\"op\":\"a\"}]}", {{.op = "a"}}, ""});
    c.push_back({"first_level_string_128", "{\"k\":\"" + rep(128, 's') + "\",\"ops\":[{\"op\":\"a\"}]}", {}, parse_fail});
    return c;
}

class EditRequestTable : public ::testing::TestWithParam<request_case> {};

TEST_P(EditRequestTable, GivesOpsOrMessage) {
    const request_case& rc = GetParam();
    // Exactly the text and its terminator, so a sanitizer build catches any
    // read past the end.
    std::vector<char> text(rc.text.begin(), rc.text.end());
    text.push_back('\0');

    km::edit_op_list ops;
    // Marked, so a successful read can be seen to leave it alone.
    km::fault why{kestrelmod::error_code::table_full, 7, "untouched"};
    const int count = km::read_edit_ops(text.data(), ops, why);

    if (!rc.error.empty()) {
        EXPECT_EQ(count, 0);
        EXPECT_EQ(why.code, kestrelmod::error_code::refused_edit);
        EXPECT_EQ(why.value, 0);
        EXPECT_EQ(why.message, rc.error);
        return;
    }
    ASSERT_EQ(count, static_cast<int>(rc.ops.size())) << "refusal: " << why.message;
    for (std::size_t i = 0; i < rc.ops.size(); ++i) {
        SCOPED_TRACE("op " + std::to_string(i));
        const km::edit_op& got = ops[i];
        const want_op& w = rc.ops[i];
        EXPECT_EQ(std::string(got.op.data()), w.op);
        EXPECT_EQ(std::string(got.part_name.data()), w.part);
        EXPECT_EQ(got.child_node_id, w.child);
        EXPECT_EQ(got.node_id, w.node);
        EXPECT_EQ(got.texconfig_index, w.tex);
        EXPECT_EQ(got.ptr_raw, w.ptr);
    }
    // A successful read leaves the refusal alone.
    EXPECT_EQ(why.code, kestrelmod::error_code::table_full);
    EXPECT_EQ(why.value, 7);
    EXPECT_EQ(why.message, "untouched");
}

INSTANTIATE_TEST_SUITE_P(EditRequest, EditRequestTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<request_case>& info) { return info.param.name; });

// Records are reset for every object, whatever an earlier call or object left.
TEST(EditRequestReuse, EachObjectStartsFromInitialValues) {
    km::edit_op_list ops;
    km::fault why;
    const char first[] = R"({"ops":[{"op":"a","part_name":"HAT","child_node_id":1,"node_id":2,"texconfig_index":3,"ptr_raw":4}]})";
    ASSERT_EQ(km::read_edit_ops(first, ops, why), 1);
    const char second[] = R"({"ops":[{"node_id":9},{}]})";
    ASSERT_EQ(km::read_edit_ops(second, ops, why), 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(ops[static_cast<std::size_t>(i)].op.data(), "");
        EXPECT_STREQ(ops[static_cast<std::size_t>(i)].part_name.data(), "");
        EXPECT_EQ(ops[static_cast<std::size_t>(i)].child_node_id, -1);
        EXPECT_EQ(ops[static_cast<std::size_t>(i)].texconfig_index, -1);
        EXPECT_EQ(ops[static_cast<std::size_t>(i)].ptr_raw, -1);
    }
    EXPECT_EQ(ops[0].node_id, 9);
    EXPECT_EQ(ops[1].node_id, -1);
}

}  // namespace
