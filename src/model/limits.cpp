/*
 * Words the refusals of limits; the node and rodata texts print the constants their checks compare
 * with, so text and rule change together.
 */
#include "model/limits.hpp"

namespace kestrelmod::km {

std::string too_many_nodes_message() { return "more than " + std::to_string(max_nodes) + " nodes"; }

std::string opaque_rodata_message(std::uint64_t length) {
    return "holds " + std::to_string(length) + " bytes, more than " + std::to_string(opaque_rodata_keep);
}

std::string block_count_message(std::uint64_t entries, std::string_view key, std::int64_t count) {
    std::string s = "holds " + std::to_string(entries) + " ";
    s += key;
    // `key` goes in twice: "vertices" also yields "numvertices".
    s += ", num";
    s += key;
    return s + " is " + std::to_string(count);
}

}  // namespace kestrelmod::km
