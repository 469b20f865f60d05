#pragma once

#include <string>
#include <type_traits>

// A printf format checked by the compiler against the arguments that go with it: each
// conversion must have an argument of its kind (a number for %d, a floating value for %f, a C
// string or a string object for %s), and there must be exactly as many arguments as
// conversions. A mismatch does not compile. The logger's entry points take one.
namespace checked_format {

enum class Kind { integer, floating, text, pointer, none };

template <typename T>
constexpr Kind kindOf() {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_same_v<U, bool> || std::is_integral_v<U> || std::is_enum_v<U>) {
        return Kind::integer;
    } else if constexpr (std::is_floating_point_v<U>) {
        return Kind::floating;
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, const char*> ||
                         std::is_same_v<U, char*>) {
        return Kind::text;
    } else if constexpr (std::is_pointer_v<U>) {
        return Kind::pointer;
    } else {
        return Kind::none;
    }
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The kind that the conversion starting at format[at] (just after its '%') asks for; `at`
// is moved past it. Kind::none for a conversion this checker does not accept (a '*' width,
// %n, an unknown letter).
constexpr Kind conversionAt(const char* format, int& at) {
    while (format[at] == '-' || format[at] == '+' || format[at] == ' ' || format[at] == '#' || format[at] == '0') {
        ++at;
    }
    while (isDigit(format[at])) {
        ++at;
    }
    if (format[at] == '.') {
        ++at;
        while (isDigit(format[at])) {
            ++at;
        }
    }
    while (format[at] == 'h' || format[at] == 'l' || format[at] == 'L' || format[at] == 'z' || format[at] == 'j' ||
           format[at] == 't') {
        ++at;
    }
    const char letter = format[at];
    if (letter == '\0') {
        return Kind::none;
    }
    ++at;
    switch (letter) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
        return Kind::integer;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        return Kind::floating;
    case 's':
        return Kind::text;
    case 'p':
        return Kind::pointer;
    default:
        return Kind::none;
    }
}

// Whether `format` takes exactly arguments of the kinds given, in order.
template <typename... Args>
constexpr bool matches(const char* format) {
    constexpr Kind kinds[] = {kindOf<Args>()..., Kind::none};
    int used = 0;
    for (int at = 0; format[at] != '\0';) {
        if (format[at++] != '%') {
            continue;
        }
        if (format[at] == '%') {
            ++at;
            continue;
        }
        const Kind wanted = conversionAt(format, at);
        if (wanted == Kind::none || used >= static_cast<int>(sizeof...(Args)) || kinds[used] != wanted) {
            return false;
        }
        ++used;
    }
    return used == static_cast<int>(sizeof...(Args));
}

}  // namespace checked_format

// A format literal checked against Args at compile time (a consteval constructor: a format
// that does not match its arguments is a compile error at the call).
template <typename... Args>
class CheckedFormat {
public:
    template <typename Text>
        requires std::is_convertible_v<const Text&, const char*>
    consteval CheckedFormat(const Text& format) : text_(format) {
        if (!checked_format::matches<Args...>(text_)) {
            throw "printf format does not match its arguments";
        }
    }
    const char* text() const { return text_; }

private:
    const char* text_;
};
