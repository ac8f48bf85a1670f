/*
 * Both readers pass the text to the strict record reader, with the Schema specializations that
 * records.h gives for Session and Batch.
 */
#include "service/records.h"

namespace halyx_desktop::service {

Result<Session> read_session_answer(std::string_view body) { return json_record::read<Session>(body); }

Result<Batch> read_batch(std::string_view line) { return json_record::read<Batch>(line); }

}  // namespace halyx_desktop::service
