/*
 * Tests the per-account preferences record: how it is read from JSON, written back, validated,
 * loaded from the file at start and saved through the registered Settings state. json_record::read
 * accepts an object or a positional array and checks only exact field names and types, leaving
 * ranges to validate_preferences. load_preferences parses the whole account map, validates it and
 * never writes the file. update_account_preferences checks the signed-in account, validates,
 * writes a "preferences.tmp" sibling and renames it over the file; on any refusal or failure the
 * file and the in-memory map stay as they were. The PreferencesSave fixture registers a Settings
 * built from file text with a FakeApp before each save.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fake_shell/fake_app.h"
#include "preferences/store.h"
#include "support/files.h"

using namespace halyx_desktop;
using namespace halyx_desktop::preferences;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::write_text;
namespace fs = std::filesystem;

namespace {

// The writer's exact bytes for a default Preferences. Fields appear in the same order as the
// preferences_field indexes, and zoom is written as 1.0, not 1.
const char* const kDefaultRecord =
    R"({"zoom":1.0,"mutedUntil":0,"quietEnabled":false,"quietStart":1080,"quietEnd":480,"groupUpdates":true,"autoUpdates":true})";

// Starts from the defaults and applies one change, so each case names only the fields that differ
// from a default record.
Preferences with(std::function<void(Preferences&)> change) {
    Preferences p;
    change(p);
    return p;
}

}  // namespace

TEST(PreferencesRecord, ReadsBothFormsAndRefusesWrongValues) {
    struct Case {
        const char* text;
        std::optional<Preferences> want;  // none: refused
    };
    // The array form is positional and may be short: "[1.5]" sets only zoom and leaves the rest at
    // defaults, while an eighth element is refused. In the object form, unknown keys such as
    // "extra", its nested "zoom" and the case-different "Zoom" are ignored. A repeated known key,
    // null, a wrong JSON type and a value outside the field's integer type are all refused. That
    // includes 1.0 or 2^63 for mutedUntil, and -1, 2^32 or 1e3 for quietStart. Top-level null,
    // numbers and strings are refused too.
    const Case cases[] = {
        {"{}", Preferences{}},
        {"[]", Preferences{}},
        {"[1.5]", with([](auto& p) { p.zoom = 1.5; })},
        {"[2,-7,true,0,1439,false,false]", Preferences{2.0, -7, true, 0, 1439, false, false}},
        {R"({"autoUpdates":false,"zoom":3,"extra":{"zoom":[1,2]},"Zoom":"x"})",
         with([](auto& p) { p.zoom = 3.0; p.autoUpdates = false; })},
        // Ranges are the validator's business, not the reader's.
        {R"({"zoom":9,"quietStart":4294967295,"mutedUntil":9223372036854775807})",
         with([](auto& p) { p.zoom = 9.0; p.quietStart = 4294967295u; p.mutedUntil = INT64_MAX; })},
        {"[1,0,false,0,0,true,true,null]", std::nullopt},
        {R"({"zoom":1,"zoom":1})", std::nullopt},
        {R"({"zoom":null})", std::nullopt},
        {R"({"zoom":"1"})", std::nullopt},
        {R"({"mutedUntil":1.0})", std::nullopt},
        {R"({"mutedUntil":9223372036854775808})", std::nullopt},
        {R"({"quietStart":-1})", std::nullopt},
        {R"({"quietStart":4294967296})", std::nullopt},
        {R"({"quietStart":1e3})", std::nullopt},
        {R"({"quietEnabled":1})", std::nullopt},
        {R"({"groupUpdates":"true"})", std::nullopt},
        {"null", std::nullopt},
        {"1.5", std::nullopt},
        {R"("x")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = json_record::read<Preferences>(c.text);
        ASSERT_EQ(got.ok(), c.want.has_value()) << c.text << (got ? "" : ": " + got.error());
        if (c.want) {
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            // Every refusal, whatever its cause, names the target type, so callers can tell a
            // record error from other failures.
            EXPECT_NE(got.error().find("struct Preferences"), std::string::npos) << c.text << ": " << got.error();
        }
    }
}

TEST(PreferencesRecord, FieldNamesAreExact) {
    const char* names[] = {"zoom", "mutedUntil", "quietEnabled", "quietStart", "quietEnd", "groupUpdates", "autoUpdates"};
    // The indexes follow declaration order 0 to 6. The lookup does no case folding or trimming,
    // and the empty name matches nothing.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(preferences_field(names[i]), i);
    EXPECT_EQ(preferences_field("Zoom"), std::nullopt);
    EXPECT_EQ(preferences_field("zoom "), std::nullopt);
    EXPECT_EQ(preferences_field(""), std::nullopt);
}

// Map keys are written in byte order, so "B" comes before "a" and "a" before "b\"\\é". Quote and
// backslash are escaped, but é is written as raw UTF-8. Doubles use the shortest text that reads
// back the same value: 1.2000000000000002 keeps every digit, and 5 becomes 5.0.
TEST(PreferencesRecord, WriterBytes) {
    std::string one;
    ASSERT_TRUE(serialize_preferences(Preferences{}, one));
    EXPECT_EQ(one, kDefaultRecord);

    // An empty map serializes to "{}" and not to an error.
    EXPECT_EQ(*serialize_preferences_map({}), "{}");
    PreferencesMap map{
        {"b\"\\é", Preferences{1.2000000000000002, -1, true, 0, 1439, false, false}},
        {"B", with([](auto& p) { p.zoom = 0.25; })},
        {"a", with([](auto& p) { p.zoom = 5; })},
    };
    EXPECT_EQ(*serialize_preferences_map(map),
              "{\"B\":{\"zoom\":0.25,\"mutedUntil\":0,\"quietEnabled\":false,\"quietStart\":1080,\"quietEnd\":480,"
              "\"groupUpdates\":true,\"autoUpdates\":true},"
              "\"a\":{\"zoom\":5.0,\"mutedUntil\":0,\"quietEnabled\":false,\"quietStart\":1080,\"quietEnd\":480,"
              "\"groupUpdates\":true,\"autoUpdates\":true},"
              "\"b\\\"\\\\é\":{\"zoom\":1.2000000000000002,\"mutedUntil\":-1,\"quietEnabled\":true,\"quietStart\":0,"
              "\"quietEnd\":1439,\"groupUpdates\":false,\"autoUpdates\":false}}");
}

// Zoom must lie in [0.25, 5.0] inclusive, and NaN or infinity fail that comparison. Each
// quiet-hours time must be below 1440 whether or not quiet hours are enabled. Equal start and end
// times are refused only when quietEnabled is set; 1439 to 0 wraps and is accepted. Zoom is
// checked first, so it is the error reported when both are broken.
TEST(PreferencesValidation, Boundaries) {
    const std::string size = "Text size must be between 25% and 500%";
    const std::string quiet = "Choose different valid start and end times for quiet hours";
    struct Case {
        Preferences record;
        std::string want;  // empty: valid
    };
    const Case cases[] = {
        {Preferences{}, ""},
        {with([](auto& p) { p.zoom = 0.25; }), ""},
        {with([](auto& p) { p.zoom = 5.0; }), ""},
        {with([](auto& p) { p.zoom = 0.2499; }), size},
        {with([](auto& p) { p.zoom = 5.0001; }), size},
        {with([](auto& p) { p.zoom = NAN; }), size},
        {with([](auto& p) { p.zoom = INFINITY; }), size},
        {with([](auto& p) { p.quietStart = 1439; p.quietEnd = 0; }), ""},
        {with([](auto& p) { p.quietStart = 1440; }), quiet},
        {with([](auto& p) { p.quietEnd = 1440; }), quiet},
        {with([](auto& p) { p.quietStart = 600; p.quietEnd = 600; }), ""},
        {with([](auto& p) { p.quietStart = 600; p.quietEnd = 600; p.quietEnabled = true; }), quiet},
        // Both broken: the text size is reported.
        {with([](auto& p) { p.zoom = 7; p.quietStart = 5000; }), size},
    };
    for (const auto& c : cases) {
        Status st = validate_preferences(c.record);
        // An empty string stands for a valid record, so the validator's whole message is compared
        // exactly.
        EXPECT_EQ(st ? std::string() : st.error(), c.want) << c.record.zoom << " " << c.record.quietStart;
    }
}

TEST(PreferencesFile, LoadsAtStart) {
    const std::string size = "Text size must be between 25% and 500%";
    const std::string quiet = "Choose different valid start and end times for quiet hours";
    struct Case {
        std::string text;
        std::optional<PreferencesMap> want;
        std::string error;  // a part of the failure text
    };
    // Whitespace around the document is allowed. A repeated account key keeps its last value, so
    // "a" ends with zoom 3 from the array form. Empty or blank text is a parse error rather than
    // an empty map. Trailing data, an invalid UTF-8 key, a bad inner record, a null record and a
    // top-level array are refused. Accounts are validated in ascending key order, so "a"'s
    // quiet-hours error is reported before "b"'s text-size error.
    const Case cases[] = {
        {"{}", PreferencesMap{}, ""},
        {" \r\n\t{ \"a\" : { } }\n", PreferencesMap{{"a", Preferences{}}}, ""},
        {R"({"a":{"zoom":2},"a":[3]})", PreferencesMap{{"a", with([](auto& p) { p.zoom = 3; })}}, ""},
        {R"({"b":[0.5],"a":{"quietEnabled":true,"quietStart":1,"quietEnd":2,"x":null}})",
         PreferencesMap{{"a", with([](auto& p) { p.quietEnabled = true; p.quietStart = 1; p.quietEnd = 2; })},
                        {"b", with([](auto& p) { p.zoom = 0.5; })}},
         ""},
        {"", std::nullopt, "parse error"},
        {"   ", std::nullopt, "parse error"},
        {"[]", std::nullopt, "invalid type: array"},
        {"{} x", std::nullopt, "expected end of input"},
        {"{}{}", std::nullopt, "expected end of input"},
        {"{\"\xC0\xAF\":{}}", std::nullopt, "UTF-8"},
        {R"({"a":{"zoom":1,"zoom":1}})", std::nullopt, "duplicate field `zoom` in struct Preferences"},
        {R"({"a":[1,0,false,0,0,true,true,1]})", std::nullopt, "struct Preferences"},
        {R"({"a":null})", std::nullopt, "invalid type: null, expected struct Preferences"},
        {R"({"a":{"zoom":7}})", std::nullopt, size},
        {R"({"a":{"quietStart":1440}})", std::nullopt, quiet},
        // Ascending account order decides which record is reported.
        {R"({"b":{"zoom":7},"a":{"quietEnd":5000}})", std::nullopt, quiet},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir / "preferences.json";
        write_text(file, c.text);
        auto got = load_preferences(file);
        ASSERT_EQ(got.ok(), c.want.has_value()) << c.text << (got ? "" : ": " + got.error());
        if (c.want) {
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            EXPECT_NE(got.error().find(c.error), std::string::npos) << c.text << ": " << got.error();
            // A validation failure returns the validator's text alone, with no prefix naming the
            // account or file.
            if (c.error == size || c.error == quiet) {
                EXPECT_EQ(got.error(), c.error);
            }
        }
        // Loading never rewrites the file, even when it fails or when the text is not in the
        // writer's normal form.
        EXPECT_EQ(read_text(file), c.text) << "left untouched";
    }
}

// A missing file means no accounts yet and is not an error. A path that cannot be read returns the
// operating system's message unchanged.
TEST(PreferencesFile, MissingIsEmptyAndUnreadableIsTheFileSystemsText) {
    TempDir dir;
    auto missing = load_preferences(dir / "preferences.json");
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());
    fs::create_directory(dir / "preferences.json");
    auto directory = load_preferences(dir / "preferences.json");
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error(), "Is a directory");
}

class PreferencesSave : public ::testing::Test {
protected:
    void SetUp() override {
        file = dir / "preferences.json";
    }
    // Registers Settings as set-up would, with the map read from the file.
    void start(std::optional<std::string> account, const std::string& file_text = "") {
        PreferencesMap map;
        // An empty text writes no file at all, which is how NoFileYet starts without one.
        if (!file_text.empty()) {
            write_text(file, file_text);
            // The fixture's texts are expected to load; a failed load would dereference an error
            // here.
            map = *load_preferences(file);
        }
        settings = std::make_shared<Settings>(file, std::move(map));
        // This is set without the lock because the state is not yet registered and no other thread
        // can see it.
        settings->accounts.value.account = std::move(account);
        app.manage(settings);
    }
    // The map is copied under the same mutex the save path uses, so a test never sees it halfway
    // through an update.
    PreferencesMap memory() {
        std::lock_guard lock(settings->accounts.mutex);
        return settings->accounts.value.preferences;
    }

    TempDir dir;
    fs::path file;
    fake::FakeApp app;
    std::shared_ptr<Settings> settings;
};

// The first save rewrites the whole map from memory, not only the changed account. Absent "u1"
// gets a default record plus the change. "u0" loses its unknown field and its zoom 2 is written as
// 2.0. "u2"'s array form becomes an object. Keys come out in ascending order.
TEST_F(PreferencesSave, FirstSaveCreatesTheDefaultRecordAndNormalizesTheOthers) {
    start("u1", R"({"u0":{"zoom":2,"unknown":[1]},"u2":[0.5]})");
    ASSERT_TRUE(update_account_preferences(app, "u1", [](Preferences& p) { p.mutedUntil = 42; }));
    EXPECT_EQ(read_text(file),
              "{\"u0\":{\"zoom\":2.0,\"mutedUntil\":0,\"quietEnabled\":false,\"quietStart\":1080,\"quietEnd\":480,"
              "\"groupUpdates\":true,\"autoUpdates\":true},"
              "\"u1\":{\"zoom\":1.0,\"mutedUntil\":42,\"quietEnabled\":false,\"quietStart\":1080,\"quietEnd\":480,"
              "\"groupUpdates\":true,\"autoUpdates\":true},"
              "\"u2\":{\"zoom\":0.5,\"mutedUntil\":0,\"quietEnabled\":false,\"quietStart\":1080,\"quietEnd\":480,"
              "\"groupUpdates\":true,\"autoUpdates\":true}}");
    // Once the rename has succeeded, no temporary sibling is left behind.
    EXPECT_FALSE(fs::exists(dir / "preferences.tmp"));
    EXPECT_EQ(memory().at("u1").mutedUntil, 42);
    EXPECT_EQ(current_preferences(app).mutedUntil, 42);
}

TEST_F(PreferencesSave, NoFileYet) {
    start("u1");
    ASSERT_TRUE(reset_zoom_preference(app, "u1"));
    // With no file and no stored record, resetting zoom on the defaults saves exactly the default
    // record.
    EXPECT_EQ(read_text(file), std::string("{\"u1\":") + kDefaultRecord + "}");
}

TEST_F(PreferencesSave, RefusalsWriteNothing) {
    const std::string before = R"({"u1":{"zoom":2}})";
    struct Case {
        std::optional<std::string> signed_in;
        std::string expected;
        std::function<void(Preferences&)> change;
        std::string want;
    };
    // The account check compares exactly: no one signed in, another account, or "U1" against "u1"
    // are all refused with the same text. Validation messages pass through unchanged. For a
    // non-UTF-8 account the encoder's own message is returned.
    const Case cases[] = {
        {std::nullopt, "u1", [](Preferences& p) { p.zoom = 3; }, "Your account changed. Reopen desktop settings."},
        {"u2", "u1", [](Preferences& p) { p.zoom = 3; }, "Your account changed. Reopen desktop settings."},
        {"u1", "U1", [](Preferences& p) { p.zoom = 3; }, "Your account changed. Reopen desktop settings."},
        {"u1", "u1", [](Preferences& p) { p.zoom = 0.2; }, "Text size must be between 25% and 500%"},
        {"u1", "u1", [](Preferences& p) { p.quietEnabled = true; p.quietEnd = 1080; },
         "Choose different valid start and end times for quiet hours"},
        // The encoder refuses: its own text is the answer.
        {"\xff", "\xff", [](Preferences& p) { p.zoom = 3; }, "cannot write a string that is not UTF-8"},
    };
    // The file is loaded once; each case then only swaps the signed-in account under the lock, so
    // every refusal is checked against the same starting state.
    start(std::nullopt, before);
    for (const auto& c : cases) {
        {
            std::lock_guard lock(settings->accounts.mutex);
            settings->accounts.value.account = c.signed_in;
        }
        Status st = update_account_preferences(app, c.expected, c.change);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.want);
        EXPECT_EQ(read_text(file), before);
        EXPECT_FALSE(fs::exists(dir / "preferences.tmp"));
        EXPECT_EQ(memory().at("u1").zoom, 2.0);
    }
}

// Two failure points return the same message. In the first, the temporary file cannot be created
// because a directory holds its name. In the second, the rename onto the target fails. Neither
// changes memory.
TEST_F(PreferencesSave, FailedWriteOrRenameKeepsMemoryAndFile) {
    start("u1", R"({"u1":{"zoom":2}})");
    const std::string before = read_text(file);

    // The temporary sibling cannot be written.
    fs::create_directory(dir / "preferences.tmp");
    Status st = update_account_preferences(app, "u1", [](Preferences& p) { p.zoom = 3; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Could not save desktop preferences");
    EXPECT_EQ(read_text(file), before);
    EXPECT_EQ(memory().at("u1").zoom, 2.0);
    fs::remove(dir / "preferences.tmp");

    // The rename fails: the target is a directory; the written sibling stays.
    fs::remove(file);
    fs::create_directory(file);
    st = update_account_preferences(app, "u1", [](Preferences& p) { p.zoom = 3; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Could not save desktop preferences");
    EXPECT_EQ(memory().at("u1").zoom, 2.0);
    // The rename failure leaves the fully written sibling in place, holding the change that memory
    // did not take.
    EXPECT_NE(read_text(dir / "preferences.tmp").find("\"zoom\":3.0"), std::string::npos);

    // The next save starts again from memory and overwrites the leftover.
    fs::remove(file);
    // The next save rebuilds from memory, where zoom is still 2, not from the leftover sibling,
    // and writes over that sibling before renaming it.
    ASSERT_TRUE(update_account_preferences(app, "u1", [](Preferences& p) { p.mutedUntil = 5; }));
    auto saved = load_preferences(file);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->at("u1"), with([](auto& p) { p.zoom = 2; p.mutedUntil = 5; }));
    EXPECT_FALSE(fs::exists(dir / "preferences.tmp"));
}

TEST_F(PreferencesSave, CurrentPreferencesFollowTheSignedInAccount) {
    start(std::nullopt, R"({"u1":{"zoom":2}})");
    // With no account signed in, or one with no stored record, current_preferences returns the
    // defaults rather than failing.
    EXPECT_EQ(current_preferences(app), Preferences{});
    EXPECT_EQ(signed_in_account(app), std::nullopt);
    // This is written without the lock, which works only because the test is single-threaded here.
    settings->accounts.value.account = "u2";
    EXPECT_EQ(current_preferences(app), Preferences{});
    settings->accounts.value.account = "u1";
    EXPECT_EQ(current_preferences(app).zoom, 2.0);
    EXPECT_EQ(signed_in_account(app), "u1");
}

// Two threads each make 50 read-change-write updates to different fields of the same record. The
// totals show whether any save overwrote another's change: mutedUntil should end at 0 + 50 = 50,
// and zoom at 1.0 + 50 × 0.01 = 1.5, within 1e-9 for rounding.
TEST_F(PreferencesSave, ConcurrentSavesKeepEveryChange) {
    start("u1");
    auto bump = [&](bool zoom) {
        for (int i = 0; i < 50; ++i) {
            Status st = update_account_preferences(app, "u1", [&](Preferences& p) {
                if (zoom)
                    p.zoom += 0.01;
                else
                    p.mutedUntil += 1;
            });
            ASSERT_TRUE(st.ok()) << st.error();
        }
    };
    std::thread a(bump, true), b(bump, false);
    a.join();
    b.join();
    auto saved = load_preferences(file);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->at("u1").mutedUntil, 50);
    EXPECT_NEAR(saved->at("u1").zoom, 1.5, 1e-9);
    // After the last save, the file and memory hold the same map.
    EXPECT_EQ(*saved, memory());
}
