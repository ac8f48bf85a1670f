// Strict JSON records: the one reader and writer of every JSON file and
// service record of the application.
//
// A record type describes itself once with a `Schema` specialization: its name
// and its fields in declared order. Reading and writing follow from that.
//
//     struct User { std::string id; std::string name; bool mustChangePassword = false; };
//
//     template <>
//     struct json_record::Schema<User> {
//         static constexpr std::string_view name = "User";
//         static constexpr auto fields = std::tuple{
//             json_record::field("id", &User::id),
//             json_record::field("name", &User::name),
//             json_record::field("mustChangePassword", &User::mustChangePassword,
//                                json_record::Presence::Defaulted)};
//     };
//
//     Result<User> user = json_record::read<User>(text);
//     Result<std::string> text = json_record::write(*user);
//
// Reading a record:
// - It is a JSON object or a JSON array; any other value fails.
// - Object form: keys match field keys exactly (byte for byte). A key that is
//   no field is skipped with its value, which must still be well-formed JSON.
//   A field key given twice fails, even with equal values. A field left out
//   fails when it is Required and otherwise keeps the value the record's
//   default constructor gave it.
// - Array form: the elements are the fields in declared order. Trailing
//   Defaulted fields may be left out; an array that stops before any other
//   field fails ("struct User with 3 elements"); more elements than fields fail.
// - The record starts from `R{}`, so member initializers are the defaults.
//
// Field value types, nested to any depth:
// - bool: true or false only.
// - std::string: a JSON string only.
// - double: any JSON number (integers convert); a number beyond the double
//   range fails.
// - integers (std::int64_t, std::uint32_t, std::uint64_t, ...): a JSON integer
//   within the type's range. Fractions, exponents and out-of-range values fail;
//   so does any negative number, "-0" included, for an unsigned type.
// - std::optional<T>: null for none, or a T. Only these accept null.
// - std::vector<T>: a JSON array of T.
// - std::set<T>: a JSON array of T; repeats collapse.
// - std::map<std::string, T>: a JSON object of T; a key given twice keeps its
//   later value (a map is not a record).
// - any type with a Schema: a nested record, in either form.
//
// The whole text must be one JSON value of the requested type with nothing
// but JSON white space (space, tab, line feed, carriage return) around it.
// Bytes that are not UTF-8 (also inside strings), a byte order mark, unpaired
// surrogate escapes and raw control characters in strings all fail.
//
// Failure texts name records as "struct User", and a too short array form as
// "struct User with 3 elements". A field value that fails is located at the
// innermost record field that holds it.
//
// Writing: compact JSON (no white space), record keys in declared order,
// maps and sets in their (byte) order, integers in decimal, doubles in the
// shortest form that reads back as the same double with ".0" on whole values
// (1.0, 1.2000000000000002), strings with the standard escapes and other
// characters as UTF-8, std::optional none as null. A non-finite double or a
// string that is not UTF-8 fails the write.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace halyx_desktop::json_record {

enum class Presence {
    Required,   // must be given in both forms
    Optional,   // an object may leave it out; the array form must hold it (null for none)
    Defaulted,  // may be left out in both forms
};

template <class R, class T>
struct Field {
    std::string_view key;
    T R::*member;
    Presence presence;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Presence presence = Presence::Required) {
    return Field<R, T>{key, member, presence};
}

// Specialize with `name` (std::string_view) and `fields` (a std::tuple of Field).
template <class R>
struct Schema;

template <class R>
concept Record = requires {
    { Schema<R>::name } -> std::convertible_to<std::string_view>;
    Schema<R>::fields;
};

// Parsing ---------------------------------------------------------------------

// One event of a parsed JSON text.
struct Token {
    enum class Kind : std::uint8_t {
        Null, Bool, Negative, Unsigned, Float, String, Key,
        BeginObject, EndObject, BeginArray, EndArray, End,
    };
    Kind kind = Kind::End;
    bool boolean = false;
    std::int64_t negative = 0;    // Negative: written with a minus sign ("-0" gives 0)
    std::uint64_t unsigned_value = 0;
    double real = 0;
    std::string text{};  // String and Key: the decoded text; Float: the number as written
};

// Checks the whole text and returns its events, or the parser's failure text.
Result<std::vector<Token>> tokenize(std::string_view text);

// Walks the events of one parsed text.
class Cursor {
public:
    explicit Cursor(const std::vector<Token>& tokens) : tokens_(tokens) {}

    const Token& peek() const { return pos_ < tokens_.size() ? tokens_[pos_] : end_; }
    const Token& next() { return pos_ < tokens_.size() ? tokens_[pos_++] : end_; }
    // Skips one whole value; the parser has checked that it is well-formed.
    void skip_value();

    // A failure at the value under the cursor: "invalid type: null, expected a string".
    Failure invalid_type(std::string_view expected) const;
    // Located failures already name where they happened; outer records keep them as they are.
    Failure located(std::string text);
    // Adds "at field `key` of struct R" to a failure that does not say where it is yet.
    Failure locate(const Status& failure, std::string_view key, std::string_view record);

private:
    const std::vector<Token>& tokens_;
    std::size_t pos_ = 0;
    bool located_ = false;
    Token end_{};
};

// Descriptions of what a value must be, for failure texts.
std::string describe_integer(std::string_view low, std::string_view high);
std::string record_name(std::string_view name);
std::string too_short_name(std::string_view name, std::size_t fields);

template <class T>
struct Reader;

template <class T>
Status read_value(Cursor& c, T& out) {
    return Reader<T>::read(c, out);
}

template <class T>
std::string expected_text() {
    return Reader<T>::expected();
}

template <>
struct Reader<bool> {
    static std::string expected() { return "a boolean"; }
    static Status read(Cursor& c, bool& out) {
        if (c.peek().kind != Token::Kind::Bool) return c.invalid_type(expected());
        out = c.next().boolean;
        return success();
    }
};

template <>
struct Reader<std::string> {
    static std::string expected() { return "a string"; }
    static Status read(Cursor& c, std::string& out) {
        if (c.peek().kind != Token::Kind::String) return c.invalid_type(expected());
        out = c.next().text;
        return success();
    }
};

template <>
struct Reader<double> {
    static std::string expected() { return "a number"; }
    static Status read(Cursor& c, double& out);
};

// Checks an integer token against [low, high]; integer out of range and
// numbers with a fraction or exponent fail.
Status read_integer(Cursor& c, std::int64_t low, std::uint64_t high, const std::string& expected,
                    bool& negative, std::uint64_t& magnitude);

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct Reader<T> {
    static std::string expected() {
        return describe_integer(std::to_string(std::numeric_limits<T>::min()),
                                std::to_string(std::numeric_limits<T>::max()));
    }
    static Status read(Cursor& c, T& out) {
        bool negative = false;
        std::uint64_t magnitude = 0;
        Status st = read_integer(c, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                 static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                                 expected(), negative, magnitude);
        if (!st) return st;
        // The range was checked, so the two's complement cast gives the value.
        out = negative ? static_cast<T>(static_cast<std::int64_t>(0ull - magnitude)) : static_cast<T>(magnitude);
        return success();
    }
};

template <class T>
struct Reader<std::optional<T>> {
    static std::string expected() { return expected_text<T>() + " or null"; }
    static Status read(Cursor& c, std::optional<T>& out) {
        if (c.peek().kind == Token::Kind::Null) {
            c.next();
            out.reset();
            return success();
        }
        T value{};
        if (Status st = read_value(c, value); !st) return st;
        out = std::move(value);
        return success();
    }
};

// A JSON array read into a container; a set collapses repeats.
template <class Container>
struct ArrayReader {
    static std::string expected() { return "an array"; }
    static Status read(Cursor& c, Container& out) {
        if (c.peek().kind != Token::Kind::BeginArray) return c.invalid_type(expected());
        c.next();
        out.clear();
        while (c.peek().kind != Token::Kind::EndArray) {
            typename Container::value_type value{};
            if (Status st = read_value(c, value); !st) return st;
            out.insert(out.end(), std::move(value));
        }
        c.next();
        return success();
    }
};

template <class T>
struct Reader<std::vector<T>> : ArrayReader<std::vector<T>> {};

template <class T>
struct Reader<std::set<T>> : ArrayReader<std::set<T>> {};

template <class T>
struct Reader<std::map<std::string, T>> {
    static std::string expected() { return "an object"; }
    static Status read(Cursor& c, std::map<std::string, T>& out) {
        if (c.peek().kind != Token::Kind::BeginObject) return c.invalid_type(expected());
        c.next();
        out.clear();
        while (c.peek().kind != Token::Kind::EndObject) {
            std::string key = c.next().text;
            T value{};
            if (Status st = read_value(c, value); !st) return st;
            out.insert_or_assign(std::move(key), std::move(value));
        }
        c.next();
        return success();
    }
};

template <Record R>
struct Reader<R> {
    static constexpr auto& fields = Schema<R>::fields;
    static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;

    static std::string expected() { return record_name(Schema<R>::name); }

    // Reads field i of the record, located at that field on failure.
    template <std::size_t I>
    static Status read_field(Cursor& c, R& out) {
        const auto& f = std::get<I>(fields);
        Status st = read_value(c, out.*(f.member));
        if (!st) return c.locate(st, f.key, Schema<R>::name);
        return success();
    }

    static Status read(Cursor& c, R& out) {
        out = R{};
        switch (c.peek().kind) {
            case Token::Kind::BeginObject: return read_object(c, out, std::make_index_sequence<kCount>{});
            case Token::Kind::BeginArray: return read_array(c, out, std::make_index_sequence<kCount>{});
            default: return c.invalid_type(expected());
        }
    }

    template <std::size_t... I>
    static Status read_object(Cursor& c, R& out, std::index_sequence<I...>) {
        c.next();
        std::array<bool, kCount> seen{};
        while (c.peek().kind != Token::Kind::EndObject) {
            const std::string key = c.next().text;
            std::size_t index = kCount;
            static_cast<void>(((std::get<I>(fields).key == key ? (index = I, true) : false) || ...));
            if (index == kCount) {
                c.skip_value();
                continue;
            }
            if (seen[index]) {
                return c.located("duplicate field `" + key + "` in " + record_name(Schema<R>::name));
            }
            seen[index] = true;
            Status st = success();
            static_cast<void>(((index == I ? (st = read_field<I>(c, out), true) : false) || ...));
            if (!st) return st;
        }
        c.next();
        Status missing = success();
        auto check = [&](const auto& f, bool given) {
            if (given || f.presence != Presence::Required) return true;
            missing = c.located("missing field `" + std::string(f.key) + "` in " + record_name(Schema<R>::name));
            return false;
        };
        static_cast<void>((check(std::get<I>(fields), seen[I]) && ...));
        return missing;
    }

    template <std::size_t... I>
    static Status read_array(Cursor& c, R& out, std::index_sequence<I...>) {
        c.next();
        std::size_t given = 0;
        Status st = success();
        auto one = [&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            if (c.peek().kind == Token::Kind::EndArray) {
                if (std::get<i>(fields).presence != Presence::Defaulted) {
                    st = c.located("invalid length " + std::to_string(given) + ", expected " +
                                   too_short_name(Schema<R>::name, kCount));
                    return false;
                }
                return true;
            }
            st = read_field<i>(c, out);
            ++given;
            return st.ok();
        };
        static_cast<void>((one(std::integral_constant<std::size_t, I>{}) && ...));
        if (!st) return st;
        if (c.peek().kind != Token::Kind::EndArray) {
            while (c.peek().kind != Token::Kind::EndArray) {
                c.skip_value();
                ++given;
            }
            return c.located("invalid length " + std::to_string(given) + ", expected " +
                             record_name(Schema<R>::name) + " with at most " + std::to_string(kCount) +
                             (kCount == 1 ? " element" : " elements"));
        }
        c.next();
        return success();
    }
};

// Reads the whole text as one T.
template <class T>
Result<T> read(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) return fail(tokens.error());
    Cursor c(*tokens);
    T value{};
    if (Status st = read_value(c, value); !st) return fail(st.error());
    return value;
}

// The index of a record's field with exactly this key, none for other keys.
template <Record R>
std::optional<std::size_t> field_index(std::string_view key) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::optional<std::size_t> found;
        static_cast<void>(((!found && std::get<I>(Schema<R>::fields).key == key ? (found = I, true) : false) || ...));
        return found;
    }(std::make_index_sequence<Reader<R>::kCount>{});
}

// Writing ---------------------------------------------------------------------

// Appends the string as a JSON string; fails on text that is not UTF-8.
Status write_string(std::string& out, std::string_view text);
// Appends the shortest form that reads back as the same double, ".0" on whole values.
Status write_double(std::string& out, double value);

template <class T>
Status write_value(std::string& out, const T& value);
template <class T>
Status write_container(std::string& out, const std::optional<T>& value);
template <class T>
Status write_container(std::string& out, const std::vector<T>& values);
template <class T>
Status write_container(std::string& out, const std::set<T>& values);
template <class T>
Status write_container(std::string& out, const std::map<std::string, T>& values);

template <Record R, std::size_t... I>
Status write_record(std::string& out, const R& value, std::index_sequence<I...>) {
    out += '{';
    Status st = success();
    auto one = [&](const auto& f, bool first) {
        if (!first) out += ',';
        if (st = write_string(out, f.key); !st) return false;
        out += ':';
        st = write_value(out, value.*(f.member));
        return st.ok();
    };
    static_cast<void>((one(std::get<I>(Schema<R>::fields), I == 0) && ...));
    if (!st) return st;
    out += '}';
    return success();
}

template <class T>
Status write_value(std::string& out, const T& value) {
    if constexpr (std::same_as<T, bool>) {
        out += value ? "true" : "false";
        return success();
    } else if constexpr (std::integral<T>) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, value);
        out.append(buf, r.ptr);
        return success();
    } else if constexpr (std::same_as<T, double>) {
        return write_double(out, value);
    } else if constexpr (std::same_as<T, std::string>) {
        return write_string(out, value);
    } else if constexpr (Record<T>) {
        return write_record(out, value, std::make_index_sequence<Reader<T>::kCount>{});
    } else {
        return write_container(out, value);
    }
}

template <class T>
Status write_container(std::string& out, const std::optional<T>& value) {
    if (!value) {
        out += "null";
        return success();
    }
    return write_value(out, *value);
}

template <class Seq>
Status write_sequence(std::string& out, const Seq& values) {
    out += '[';
    bool first = true;
    for (const auto& v : values) {
        if (!first) out += ',';
        first = false;
        if (Status st = write_value(out, v); !st) return st;
    }
    out += ']';
    return success();
}

template <class T>
Status write_container(std::string& out, const std::vector<T>& values) {
    return write_sequence(out, values);
}

template <class T>
Status write_container(std::string& out, const std::set<T>& values) {
    return write_sequence(out, values);
}

template <class T>
Status write_container(std::string& out, const std::map<std::string, T>& values) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : values) {
        if (!first) out += ',';
        first = false;
        if (Status st = write_string(out, k); !st) return st;
        out += ':';
        if (Status st = write_value(out, v); !st) return st;
    }
    out += '}';
    return success();
}

// The compact JSON text of a value.
template <class T>
Result<std::string> write(const T& value) {
    std::string out;
    if (Status st = write_value(out, value); !st) return fail(st.error());
    return out;
}

}  // namespace halyx_desktop::json_record
