// Where a tunnel's description or record keeps a setting, for code written once over both tunnels:
// `mtunnel_fields<&param::a, &param::b>::set(p, x, y)` sets p.a and p.b to x and y, and `get(r, x, y)`
// reads them back, each value converted to its destination's type.
#pragma once
#include <type_traits>

template <auto... F>
struct mtunnel_fields {
    template <class P, class... V>
    static void set(P &p, V... v) {
        static_assert(sizeof...(F) == sizeof...(V), "one value per field");
        ((p.*F = static_cast<std::remove_reference_t<decltype(p.*F)>>(v)), ...);
    }
    template <class R, class... Out>
    static void get(const R &r, Out &...out) {
        static_assert(sizeof...(F) == sizeof...(Out), "one destination per field");
        ((out = static_cast<Out>(r.*F)), ...);
    }
};

// Copies the fields `From` of `src` into the fields `To` of `dst`, in order.
template <class To, class D, class S, auto... From>
void mtunnel_fields_copy(D &dst, const S &src, mtunnel_fields<From...>) {
    To::set(dst, (src.*From)...);
}
