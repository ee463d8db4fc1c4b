// The macros that walk a table row's (Type, name) pairs.
#pragma once

// NVB_MAP(m, (T1, a1), (T2, a2), ...) expands to `m(T1, a1), m(T2, a2), ...`
// (nothing for no pairs). It rescans through NVB_EXPAND, enough for rows of
// up to 64 arguments.
#define NVB_PARENS ()
#define NVB_EXPAND(...) NVB_EXPAND3(NVB_EXPAND3(NVB_EXPAND3(NVB_EXPAND3(__VA_ARGS__))))
#define NVB_EXPAND3(...) NVB_EXPAND2(NVB_EXPAND2(NVB_EXPAND2(NVB_EXPAND2(__VA_ARGS__))))
#define NVB_EXPAND2(...) NVB_EXPAND1(NVB_EXPAND1(NVB_EXPAND1(NVB_EXPAND1(__VA_ARGS__))))
#define NVB_EXPAND1(...) __VA_ARGS__
#define NVB_MAP(m, ...) __VA_OPT__(NVB_EXPAND(NVB_MAP_STEP(m, __VA_ARGS__)))
#define NVB_MAP_STEP(m, pair, ...) NVB_APPLY(m, pair) __VA_OPT__(, NVB_MAP_AGAIN NVB_PARENS(m, __VA_ARGS__))
#define NVB_MAP_AGAIN() NVB_MAP_STEP
#define NVB_APPLY(m, pair) m pair
