#pragma once
// Calls of an interface's methods with arguments made from fuzz input. Every
// parameter type gets a value: numbers, enums and booleans from the input,
// byte vectors and strings of fuzzed length, other vectors of a few fuzzed
// elements, other objects value-initialised. A reference or pointer parameter
// points at such a value, which lives for the call.
//
//     auto calls = fuzz::Methods<IThing>(&IThing::GetA, &IThing::SetB);
//     calls[in.ConsumeIntegralInRange<size_t>(0, calls.size() - 1)](in, thing);
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "FuzzSupport.h"

namespace fuzz {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// A value of type T from the input.
template <class T>
T Make(FuzzedDataProvider& in)
{
    if constexpr (std::is_same_v<T, bool>) {
        return in.ConsumeBool();
    } else if constexpr (std::is_integral_v<T>) {
        return in.ConsumeIntegral<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
        // Values a caller could mean; the device's replies are what is fuzzed.
        return in.ConsumeFloatingPointInRange<T>(T(-1000), T(1000));
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(in.ConsumeIntegral<std::underlying_type_t<T>>());
    } else if constexpr (std::is_same_v<T, std::string>) {
        return in.ConsumeRandomLengthString(40);
    } else if constexpr (IsVector<T>::value) {
        using E = typename T::value_type;
        if constexpr (std::is_same_v<E, std::uint8_t>) {
            return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
        } else {
            T out(in.ConsumeIntegralInRange<std::size_t>(0, 8));
            for (auto& e : out)
                e = Make<E>(in);
            return out;
        }
    } else {
        return T{};
    }
}

// One argument of parameter type P: its value and what is passed.
template <class P>
class Arg {
public:
    using Stored = std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<P>>>;
    explicit Arg(FuzzedDataProvider& in) : value_(Make<Stored>(in)) {}
    P get()
    {
        if constexpr (std::is_pointer_v<P>)
            return &value_;
        else
            return value_;
    }

private:
    Stored value_;
};

// Calls `method` on `object` with arguments from the input (made left to right).
template <class I, class R, class... A>
void Call(FuzzedDataProvider& in, I& object, R (I::*method)(A...))
{
    std::tuple<Arg<A>...> args{Arg<A>(in)...};
    std::apply([&](auto&... a) { (void)(object.*method)(a.get()...); }, args);
}
template <class I, class R, class... A>
void Call(FuzzedDataProvider& in, I& object, R (I::*method)(A...) const)
{
    std::tuple<Arg<A>...> args{Arg<A>(in)...};
    std::apply([&](auto&... a) { (void)(object.*method)(a.get()...); }, args);
}

template <class I>
using Method = std::function<void(FuzzedDataProvider&, I&)>;

// A table of calls, one per method.
template <class I, class... M>
std::vector<Method<I>> Methods(M... methods)
{
    return {Method<I>([methods](FuzzedDataProvider& in, I& object) { Call(in, object, methods); })...};
}

}  // namespace fuzz
