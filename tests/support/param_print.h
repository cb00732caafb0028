// How a test's parameter prints. gtest puts it into the test's listed name and its failure
// messages; left alone, it dumps a struct byte by byte, padding included (uninitialised, and
// hundreds of characters in every ctest line). A test file declares ORV_PRINT_PARAMS_BY_NAME
// once, in the namespace that holds its parameter structs: each then prints as its short name
// (the first of its fields `name`, `action` or `command`), or as "{...}" when it has none.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace orv::test {

template <class T>
std::string ParamText(const T& param) {
    auto text = [](const auto& field) -> std::string {
        if constexpr (std::is_convertible_v<decltype(field), const char*>) {
            const char* s = field;
            return s != nullptr ? s : "(null)";
        } else {
            return std::string(std::string_view(field));
        }
    };
    if constexpr (requires { std::string_view(param.name); })
        return text(param.name);
    else if constexpr (requires { std::string_view(param.action); })
        return text(param.action);
    else if constexpr (requires { std::string_view(param.command); })
        return text(param.command);
    else
        return "{...}";
}

}  // namespace orv::test

// Found by argument-dependent lookup for the aggregates of the namespace it stands in.
#define ORV_PRINT_PARAMS_BY_NAME                                      \
    template <class T>                                                \
    requires std::is_class_v<T> && std::is_aggregate_v<T>             \
    [[maybe_unused]] void PrintTo(const T& param, std::ostream* os) { \
        *os << ::orv::test::ParamText(param);                         \
    }
