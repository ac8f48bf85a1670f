// The service's records and the application's files, each read by the strict
// record reader: no input crashes it, and what reads round-trips.
//
// One source, one executable per record: HALYX_FUZZ_ENTRY names the function
// below that the executable runs.
#include "delivery/delivery.h"
#include "fuzz.h"
#include "onboarding/history.h"
#include "preferences/settings.h"
#include "preferences/store.h"
#include "service/records.h"

using namespace halyx_desktop;
using fuzz::expect;

namespace entry {

void session(std::string_view text) {
    auto read = service::read_session_answer(text);
    expect(read.ok() == json_record::read<service::Session>(text).ok(), "the answer reader is the record reader");
    if (read) fuzz::expect_round_trip(*read);
}

void batch(std::string_view text) {
    auto read = service::read_batch(text);
    if (!read) return;
    fuzz::expect_round_trip(*read);
    for (const auto& n : read->notifications) fuzz::expect_round_trip(n);
}

// "preferences.json" as set-up loads it, and a single record as the settings
// page sends it.
void user(std::string_view text) { fuzz::read_and_round_trip<service::User>(text); }

void notification(std::string_view text) { fuzz::read_and_round_trip<service::Notification>(text); }

void delivered(std::string_view text) { fuzz::read_and_round_trip<delivery::Delivered>(text); }

void preferences(std::string_view text) {
    auto map = json_record::read<preferences::PreferencesMap>(text);
    if (map) {
        auto written = preferences::serialize_preferences_map(*map);
        expect(written.ok(), "a map that was read can be written");
        auto again = json_record::read<preferences::PreferencesMap>(*written);
        expect(again.ok() && *again == *map, "the written map reads back the same");
        for (const auto& [account, record] : *map) {
            std::string one;
            expect(preferences::serialize_preferences(record, one).ok(), "a record can be written");
            auto back = json_record::read<preferences::Preferences>(one);
            expect(back.ok() && *back == record, "a written record reads back the same");
            (void)preferences::validate_preferences(record);
        }
    }
    fuzz::read_and_round_trip<preferences::Preferences>(text);
}

void history(std::string_view text) {
    auto read = json_record::read<onboarding::History>(text);
    if (!read) return;
    auto written = onboarding::encode_history(read->completed);
    expect(written.ok(), "a history that was read can be written");
    auto again = json_record::read<onboarding::History>(*written);
    expect(again.ok() && again->completed == read->completed, "the written history reads back the same");
}

}  // namespace entry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    entry::HALYX_FUZZ_ENTRY(fuzz::as_text(data, size));
    return 0;
}
