/*
 * Tests the json_record reader and writer against two record types described by Schema
 * specialisations. Each specialisation gives a name and an ordered tuple of fields with a presence
 * rule. read accepts either an object keyed by field name or an array in declared order. Its
 * failures name the offending field and struct and quote the bad value or the text position. write
 * emits compact objects in the declared order, and its output reads back to an equal value. Maps,
 * sets, doubles and field_index are also covered.
 */
#include <gtest/gtest.h>

#include "core/json_record.h"

using namespace halyx_desktop;
namespace jr = halyx_desktop::json_record;

namespace {

// Its three fields use the three presence rules: `id` is required.
struct Item {
    std::string id;
    std::optional<std::string> note;  // Optional: left out of an object, given in an array
    std::optional<std::string> link;  // Defaulted
    friend bool operator==(const Item&, const Item&) = default;
};

// A Defaulted field left out of the text keeps this struct's own initial value, as with `minute`
// reading back as 7.
struct Box {
    std::string label;
    std::optional<std::uint64_t> count;
    std::vector<Item> items;
    bool flag = false;
    std::int64_t when = 0;
    std::uint32_t minute = 7;
    double size = 1.0;
    friend bool operator==(const Box&, const Box&) = default;
};

}  // namespace

// The tuple's order fixes each field's array position and the order in which write emits keys.
template <>
struct jr::Schema<Item> {
    static constexpr std::string_view name = "Item";
    static constexpr auto fields = std::tuple{
        jr::field("id", &Item::id),
        jr::field("note", &Item::note, jr::Presence::Optional),
        jr::field("link", &Item::link, jr::Presence::Defaulted),
    };
};

// All Defaulted fields come after the others, so an array may stop right after `items`. It still
// needs the Optional `count` slot, which is why a two-element array is refused while a
// three-element one is read.
template <>
struct jr::Schema<Box> {
    static constexpr std::string_view name = "Box";
    static constexpr auto fields = std::tuple{
        jr::field("label", &Box::label),
        jr::field("count", &Box::count, jr::Presence::Optional),
        jr::field("items", &Box::items),
        jr::field("flag", &Box::flag, jr::Presence::Defaulted),
        jr::field("when", &Box::when, jr::Presence::Defaulted),
        jr::field("minute", &Box::minute, jr::Presence::Defaulted),
        jr::field("size", &Box::size, jr::Presence::Defaulted),
    };
};

// Each row is either a text with the Box it must read as, or a text that must fail with a message
// containing the given substring.
TEST(JsonRecord, ReadsBothFormsAndRefusesWhatIsNotTheRecord) {
    struct Case {
        const char* text;
        std::optional<Box> want;  // none: a failure containing `error`
        const char* error = "";
    };
    // An Item whose Optional `note` and Defaulted `link` are both absent.
    const Item a{"a", std::nullopt, std::nullopt};
    // Worked edges: `null` reads as an absent Optional. INT64_MIN and UINT64_MAX are accepted, and
    // one past either bound is refused. "-0" is accepted for signed `when` but refused for
    // unsigned `minute`. Whole values written with a fraction or exponent ("2.5", "1e3") are
    // refused for integers. Item arrays need at least two elements because `note` is Optional.
    // Text errors cover byte order marks, ill-formed UTF-8 in keys and values, lone surrogates,
    // raw control characters and trailing content.
    const Case cases[] = {
        {R"({"label":"x","items":[]})", Box{"x", std::nullopt, {}, false, 0, 7, 1.0}},
        {" \t\r\n{\"items\":[],\"label\":\"x\",\"count\":3} \n", Box{"x", 3, {}, false, 0, 7, 1.0}},
        {R"(["x",null,[]])", Box{"x", std::nullopt, {}, false, 0, 7, 1.0}},
        {R"(["x",0,[["a",null]],true,-5,1439,2])", Box{"x", 0, {a}, true, -5, 1439, 2.0}},
        {R"({"label":"x","items":[{"id":"a"},["b","n","l"]]})",
         Box{"x", std::nullopt, {a, Item{"b", "n", "l"}}, false, 0, 7, 1.0}},
        // Unknown keys are skipped whatever they hold; keys match exactly.
        {R"({"Label":1,"label":"x","zz":{"a":[1,{"b":null}]},"items":[]})", Box{"x", std::nullopt, {}, false, 0, 7, 1.0}},
        {R"({"label":"x","items":[],"count":null})", Box{"x", std::nullopt, {}, false, 0, 7, 1.0}},
        {R"({"label":"x","items":[],"when":-9223372036854775808,"count":18446744073709551615})",
         Box{"x", 18446744073709551615ull, {}, false, INT64_MIN, 7, 1.0}},
        {R"({"label":"x","items":[],"size":1.2000000000000002,"when":-0})",
         Box{"x", std::nullopt, {}, false, 0, 7, 1.2000000000000002}},
        // Refusals.
        {"null", std::nullopt, "invalid type: null, expected struct Box"},
        {R"("x")", std::nullopt, "expected struct Box"},
        {R"({"items":[]})", std::nullopt, "missing field `label` in struct Box"},
        {R"({"label":"x","label":"x","items":[]})", std::nullopt, "duplicate field `label` in struct Box"},
        {R"(["x",null])", std::nullopt, "invalid length 2, expected struct Box with 7 elements"},
        {R"(["x",[]])", std::nullopt, "at field `count` of struct Box"},
        {R"(["x",null,[],true,0,0,1,9])", std::nullopt, "invalid length 8, expected struct Box with at most 7 elements"},
        {R"({"label":"x","items":[["a"]]})", std::nullopt, "invalid length 1, expected struct Item with 3 elements"},
        {R"({"label":"x","items":[{"id":5}]})", std::nullopt,
         "invalid type: integer `5`, expected a string at field `id` of struct Item"},
        {R"({"label":"x","items":[{"id":"a","id":"a"}]})", std::nullopt, "duplicate field `id` in struct Item"},
        {R"({"label":"x","items":null})", std::nullopt, "invalid type: null, expected an array at field `items` of struct Box"},
        {R"({"label":"x","items":[null]})", std::nullopt, "expected struct Item at field `items` of struct Box"},
        {R"({"label":null,"items":[]})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"label":"x","items":[],"flag":null})", std::nullopt, "expected a boolean at field `flag`"},
        {R"({"label":"x","items":[],"flag":1})", std::nullopt, "expected a boolean"},
        {R"({"label":"x","items":[],"count":-1})", std::nullopt, "invalid value: integer `-1`"},
        {R"({"label":"x","items":[],"count":2.5})", std::nullopt, "invalid type: number `2.5`"},
        {R"({"label":"x","items":[],"count":1e3})", std::nullopt, "invalid type: number `1e3`"},
        {R"({"label":"x","items":[],"count":18446744073709551616})", std::nullopt,
         "invalid value: integer `18446744073709551616`"},
        {R"({"label":"x","items":[],"minute":4294967296})", std::nullopt, "expected an integer from 0 to 4294967295"},
        {R"({"label":"x","items":[],"minute":-0})", std::nullopt, "invalid value: integer `-0`"},
        {R"({"label":"x","items":[],"when":9223372036854775808})", std::nullopt, "invalid value"},
        {R"({"label":"x","items":[],"when":-9223372036854775809})", std::nullopt, "invalid value"},
        {R"({"label":"x","items":[],"size":1e400})", std::nullopt, "number overflow"},
        {R"({"label":"x","items":[],"size":"1"})", std::nullopt, "expected a number"},
        // The text itself.
        {"", std::nullopt, "parse error at line 1, column 1"},
        {"  ", std::nullopt, "unexpected end of input"},
        {R"({"label":"x","items":[]} x)", std::nullopt, "expected end of input"},
        {R"({"label":"x","items":[]}{})", std::nullopt, "expected end of input"},
        {"\xEF\xBB\xBF{\"label\":\"x\",\"items\":[]}", std::nullopt, "byte order mark"},
        {"{\"label\":\"\xC3\x28\",\"items\":[]}", std::nullopt, "ill-formed UTF-8"},
        {"{\"label\":\"x\",\"items\":[],\"\xFF\":1}", std::nullopt, "ill-formed UTF-8"},
        {"{\"label\":\"\\ud800\",\"items\":[]}", std::nullopt, "surrogate"},
        {"{\"label\":\"a\tb\",\"items\":[]}", std::nullopt, "control character"},
        {R"({"label":"x","items":[],"zz":[1,]})", std::nullopt, "syntax error"},
        {R"({"label":"x","items":[],"zz":NaN})", std::nullopt, "syntax error"},
        {R"({"label":"x","items":[],"size":01})", std::nullopt, "syntax error"},
    };
    // Matching a substring lets the message carry extra context, such as the field path or the
    // line and column.
    for (const auto& c : cases) {
        auto got = jr::read<Box>(c.text);
        if (c.want) {
            ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got.ok()) << c.text;
            EXPECT_NE(got.error().find(c.error), std::string::npos) << c.text << ": " << got.error();
        }
    }
}

// Unlike a record, where a duplicate key is refused, a map keeps the later value ("b" becomes 3).
// A set collapses repeats but still refuses a non-string element, and a map needs an object.
TEST(JsonRecord, MapsKeepTheLaterValueAndSetsCollapse) {
    using Ids = std::map<std::string, std::uint64_t>;
    auto map = jr::read<Ids>(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(map.ok()) << map.error();
    EXPECT_EQ(*map, (Ids{{"a", 2}, {"b", 3}}));
    auto set = jr::read<std::set<std::string>>(R"(["x","y","x"])");
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(*set, (std::set<std::string>{"x", "y"}));
    EXPECT_FALSE(jr::read<std::set<std::string>>(R"(["x",1])").ok());
    EXPECT_FALSE(jr::read<Ids>("[]").ok());
}

// Written text includes every field: an absent Optional appears as null, and Defaulted fields
// appear even at their defaults.
TEST(JsonRecord, WritesCompactInDeclaredOrder) {
    struct Case {
        Box box;
        const char* want;
    };
    const Case cases[] = {
        {Box{"x", std::nullopt, {}, false, 0, 7, 1.0},
         R"({"label":"x","count":null,"items":[],"flag":false,"when":0,"minute":7,"size":1.0})"},
        {Box{"é\"\\\n\x01", 3, {Item{"a", std::nullopt, "/p"}}, true, -5, 1439, 1.2000000000000002},
         "{\"label\":\"é\\\"\\\\\\n\\u0001\",\"count\":3,\"items\":[{\"id\":\"a\",\"note\":null,\"link\":\"/p\"}],"
         "\"flag\":true,\"when\":-5,\"minute\":1439,\"size\":1.2000000000000002}"},
    };
    // Reading each written text back must give the original Box.
    for (const auto& c : cases) {
        auto text = jr::write(c.box);
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(*text, c.want);
        auto back = jr::read<Box>(*text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, c.box);
    }
    // Map keys come out in the map's own sorted order, not insertion order.
    EXPECT_EQ(*jr::write(std::map<std::string, std::uint64_t>{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
    // A string that is not well-formed UTF-8 cannot be written.
    EXPECT_FALSE(jr::write(std::string("\xFF")).ok());
}

// Each double is written with the fewest digits that read back to the same value. 0.1 + 0.2 needs
// all 17 digits, and whole values keep a trailing ".0".
TEST(JsonRecord, DoublesInTheShortestFormThatReadsBack) {
    struct Case {
        double value;
        const char* want;
    };
    const Case cases[] = {
        {1.0, "1.0"}, {5.0, "5.0"}, {0.25, "0.25"}, {1.1, "1.1"},
        {1.2000000000000002, "1.2000000000000002"}, {0.1 + 0.2, "0.30000000000000004"}, {-2.0, "-2.0"},
    };
    for (const auto& c : cases) {
        auto text = jr::write(c.value);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, c.want);
        EXPECT_EQ(*jr::read<double>(*text), c.value);
    }
    // JSON has no form for infinity or NaN, so writing either fails.
    EXPECT_FALSE(jr::write(std::numeric_limits<double>::infinity()).ok());
    EXPECT_FALSE(jr::write(std::numeric_limits<double>::quiet_NaN()).ok());
}

// field_index gives a key's position in the Schema tuple and matches the key exactly and
// case-sensitively, so "Size" and the empty key have no index.
TEST(JsonRecord, FieldIndexMatchesKeysExactly) {
    EXPECT_EQ(jr::field_index<Box>("label"), 0u);
    EXPECT_EQ(jr::field_index<Box>("size"), 6u);
    EXPECT_EQ(jr::field_index<Box>("Size"), std::nullopt);
    EXPECT_EQ(jr::field_index<Box>(""), std::nullopt);
}
