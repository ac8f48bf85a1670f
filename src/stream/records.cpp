/*
 * Both readers ignore their input and always fail, with a text naming the record type.
 */
#include "stream/records.h"

namespace halyx_desktop::stream {

Result<Session> read_session_answer(std::string_view) { return fail("struct Session"); }

Result<Batch> read_batch(std::string_view) { return fail("struct Batch"); }

}  // namespace halyx_desktop::stream
