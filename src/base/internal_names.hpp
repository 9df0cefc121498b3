// The library's internals live in kestrelmod::km so that a program's own
// names never meet them; code beside the library (tests, tools, benchmark,
// fuzzers) keeps the short name. Force-included through kestrelmod_internal
// (the tests precompile it first instead), so this is the only place the
// alias is made. Never part of the installed header.
#pragma once

namespace kestrelmod::km {}
namespace km = kestrelmod::km;
