/*
 * Turns JSON text into a flat list of tokens and holds the non-template parts of the record reader
 * and writer. tokenize runs nlohmann's SAX parser with a Collector that records each event, and a
 * Cursor then walks that list while the Reader specializations take one value at a time. Failure
 * texts are built here, and the Cursor's located_ flag lets only the innermost field add its
 * location.
 */
#include "core/json_record.h"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

namespace halyx_desktop::json_record {

namespace {

using json = nlohmann::json;

// Records every event of nlohmann's parser. Its lexer checks the syntax, the
// UTF-8 of strings and the end of input; this keeps what a DOM would lose:
// repeated keys, member order, the sign of "-0" and the text of numbers.
class Collector final : public nlohmann::json_sax<json> {
public:
    // Events in parse order; no End token is added, since Cursor hands out its own once the list
    // runs out.
    std::vector<Token> tokens;
    // Empty unless parse_error ran.
    std::string error;

    bool null() override { return push(Token::Kind::Null); }
    bool boolean(bool val) override {
        tokens.push_back(Token{.kind = Token::Kind::Bool, .boolean = val});
        return true;
    }
    // nlohmann gives signed integers only for numbers written with a minus sign.
    bool number_integer(number_integer_t val) override {
        tokens.push_back(Token{.kind = Token::Kind::Negative, .negative = val});
        return true;
    }
    bool number_unsigned(number_unsigned_t val) override {
        tokens.push_back(Token{.kind = Token::Kind::Unsigned, .unsigned_value = val});
        return true;
    }
    // Also integers beyond 64 bits, which keep their digits in the text.
    bool number_float(number_float_t val, const string_t& s) override {
        tokens.push_back(Token{.kind = Token::Kind::Float, .real = val, .text = s});
        return true;
    }
    bool string(string_t& val) override {
        tokens.push_back(Token{.kind = Token::Kind::String, .text = std::move(val)});
        return true;
    }
    // Returning false stops the parse; JSON text input yields no binary values.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return push(Token::Kind::BeginObject); }
    bool key(string_t& val) override {
        tokens.push_back(Token{.kind = Token::Kind::Key, .text = std::move(val)});
        return true;
    }
    bool end_object() override { return push(Token::Kind::EndObject); }
    bool start_array(std::size_t) override { return push(Token::Kind::BeginArray); }
    bool end_array() override { return push(Token::Kind::EndArray); }
    // Returning false makes sax_parse return false, and tokenize then reports this text. A message
    // without the tag is kept whole.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without its tag.
        std::string_view what = ex.what();
        if (auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string_view::npos)
            what.remove_prefix(tag + 2);
        error = what;
        return false;
    }

private:
    bool push(Token::Kind kind) {
        tokens.push_back(Token{.kind = kind});
        return true;
    }
};

// "1e3" and "2.5" give true; a long run of digits such as "123456789012345678901234" gives false,
// so it is an integer too large for 64 bits.
bool has_fraction_or_exponent(std::string_view number) {
    return number.find_first_of(".eE") != std::string_view::npos;
}

std::string describe(const Token& t) {
    switch (t.kind) {
        case Token::Kind::Null: return "null";
        case Token::Kind::Bool: return t.boolean ? "boolean `true`" : "boolean `false`";
        // A written "-0" holds 0, and std::to_string would drop its sign, so it is spelled out.
        case Token::Kind::Negative: return t.negative == 0 ? "integer `-0`" : "integer `" + std::to_string(t.negative) + "`";
        case Token::Kind::Unsigned: return "integer `" + std::to_string(t.unsigned_value) + "`";
        // Digits alone that did not fit 64 bits.
        case Token::Kind::Float:
            return (has_fraction_or_exponent(t.text) ? "number `" : "integer `") + t.text + "`";
        case Token::Kind::String: {
            std::string quoted;
            // Should write_string refuse the text, an empty quoted string stands in.
            if (!write_string(quoted, t.text)) quoted = "\"\"";
            return "string " + quoted;
        }
        case Token::Kind::BeginObject: return "object";
        case Token::Kind::BeginArray: return "array";
        default: return "end of input";
    }
}

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view text) {
    // nlohmann skips a leading byte order mark; JSON texts here have none.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("parse error at line 1, column 1: a byte order mark is not allowed");
    Collector collector;
    try {
        // The last argument asks for strict parsing: anything but white space after the value
        // fails.
        const bool ok = json::sax_parse(text.begin(), text.end(), &collector, json::input_format_t::json, true);
        if (!ok) return fail(collector.error.empty() ? std::string("invalid JSON") : collector.error);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // A failure returns before this point, so callers never see a partial token list.
    return std::move(collector.tokens);
}

// Counts nesting so that a scalar ends after one token and a container after its matching end;
// keys inside are stepped over. Example: {"a":[1]} goes 1, 2, 1, 0. Stopping at End keeps a
// cut-off list from looping forever.
void Cursor::skip_value() {
    int depth = 0;
    do {
        switch (next().kind) {
            case Token::Kind::BeginObject:
            case Token::Kind::BeginArray: ++depth; break;
            case Token::Kind::EndObject:
            case Token::Kind::EndArray: --depth; break;
            case Token::Kind::End: return;
            default: break;
        }
    } while (depth > 0);
}

Failure Cursor::invalid_type(std::string_view expected) const {
    return fail("invalid type: " + describe(peek()) + ", expected " + std::string(expected));
}

// Setting the flag makes every later locate call pass the text through unchanged, so enclosing
// records do not add their own field.
Failure Cursor::located(std::string text) {
    located_ = true;
    return fail(std::move(text));
}

// Only the first failure is located. Example: "invalid type: null, expected a string at field
// `name` of struct User" reaches the outermost caller with no further suffix.
Failure Cursor::locate(const Status& failure, std::string_view key, std::string_view record) {
    if (located_) return fail(failure.error());
    located_ = true;
    return fail(failure.error() + " at field `" + std::string(key) + "` of " + record_name(record));
}

std::string describe_integer(std::string_view low, std::string_view high) {
    return "an integer from " + std::string(low) + " to " + std::string(high);
}

std::string record_name(std::string_view name) { return "struct " + std::string(name); }

std::string too_short_name(std::string_view name, std::size_t fields) {
    return record_name(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

Status Reader<double>::read(Cursor& c, double& out) {
    const Token& t = c.peek();
    switch (t.kind) {
        case Token::Kind::Unsigned: out = static_cast<double>(t.unsigned_value); break;
        // The sign of "-0" is kept as -0.0; an unsigned integer above 2^53 rounds to the nearest
        // double.
        case Token::Kind::Negative: out = t.negative == 0 ? -0.0 : static_cast<double>(t.negative); break;
        // nlohmann refuses numbers beyond the range of a double.
        case Token::Kind::Float: out = t.real; break;
        default: return c.invalid_type(expected());
    }
    c.next();
    return success();
}

// low and high are widened to int64 and uint64 so that one check serves every integer type; the
// result comes back as sign and magnitude for the caller to narrow.
Status read_integer(Cursor& c, std::int64_t low, std::uint64_t high, const std::string& expected,
                    bool& negative, std::uint64_t& magnitude) {
    const Token& t = c.peek();
    const auto out_of_range = [&] { return fail("invalid value: " + describe(t) + ", expected " + expected); };
    switch (t.kind) {
        case Token::Kind::Unsigned:
            if (t.unsigned_value > high) return out_of_range();
            negative = false;
            magnitude = t.unsigned_value;
            break;
        case Token::Kind::Negative:
            // "-0" is refused too where no sign is allowed.
            if (low >= 0 || t.negative < low) return out_of_range();
            negative = true;
            // Unsigned wrap-around gives the absolute value without overflow, also for the
            // smallest int64: -5 gives 5, and -2^63 gives 2^63.
            magnitude = 0ull - static_cast<std::uint64_t>(t.negative);
            break;
        case Token::Kind::Float:
            // Without a fraction or exponent it is an integer beyond 64 bits.
            if (!has_fraction_or_exponent(t.text)) return out_of_range();
            // A fraction or exponent is the wrong type, not just a value out of range.
            return c.invalid_type(expected);
        default: return c.invalid_type(expected);
    }
    c.next();
    return success();
}

Status write_string(std::string& out, std::string_view text) {
    try {
        // An indent of -1 gives compact output, and ensure_ascii off keeps non-ASCII characters as
        // UTF-8; the strict handler throws on bad UTF-8, and the catch below reports it.
        out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
        return fail("cannot write a string that is not UTF-8");
    }
    return success();
}

Status write_double(std::string& out, double value) {
    // JSON has no NaN or infinity.
    if (!std::isfinite(value)) return fail("cannot write a number that is not finite");
    char buf[32];
    // to_chars without a format gives the shortest text that reads back as the same double; 32
    // bytes hold any such double. Example: 1.0 gives "1", which becomes "1.0", while 1e21 gives
    // "1e+21" and is kept as written.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    out += text;
    if (!has_fraction_or_exponent(text)) out += ".0";
    return success();
}

}  // namespace halyx_desktop::json_record
