// Fills a model record from a model image.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/text_sink.hpp"
#include "kestrelmod/kinds.hpp"
#include "model/model.hpp"

namespace kestrelmod::km {

// What went wrong with one node while reading; reading goes on after each.
// The public diagnostic kinds, listed in kestrelmod/kinds.hpp.
enum class node_issue : std::uint8_t { KESTRELMOD_DIAGNOSTIC_KINDS(KESTRELMOD_ENUMERATOR) };

struct node_diagnostic {
    node_issue kind;
    std::uint32_t value;
};

using node_diagnostics = std::vector<node_diagnostic>;

// KM_IF_FINDING(source, text...): the text for a problem kind of the list in
// kestrelmod/kinds.hpp that the reader finds itself, nothing for the others.
#define KM_IF_FINDING(source, ...) KM_IF_FINDING_##source(__VA_ARGS__)
#define KM_IF_FINDING_finding(...) __VA_ARGS__
#define KM_IF_FINDING_load(...)
#define KM_IF_FINDING_container(...)
#define KM_IF_FINDING_diagnostic(...)
#define KM_IF_FINDING_walk(...)
#define KM_FINDING_ENUMERATOR(name, source) KM_IF_FINDING(source, name, )

// What the reader passed over without a message of its own: the facts a check
// of the model names, each the problem kind of the same name, in its order.
// Numbers are image offsets, counts and lengths:
//   table_cut          which: 0 parts, 1 texconfigs; a: header count, b: entries read, c: table offset (0: none)
//   table_capped       which as above; a: header count, b: the table's capacity
//   rodata_cut         place: node; a: data offset, b: bytes the type needs (0: any), c: image length
//   dangling_part      place: part; a: the node address
//   dangling_target    place: node; a: the target address; other: the empty entry it gave, or -1
//   list_unterminated  place: node; which: 0 opaque, 1 translucent; a: list offset, c: image length
//   block_missing      place: node; which: 0 vertices, 1 colours; a: offset, b: count (signed), c: image length
//   texture_cut        place: texconfig; a: data offset, b: bytes present, c: bytes its size needs
enum class read_finding_kind : std::uint8_t { KESTRELMOD_PROBLEM_KINDS(KM_FINDING_ENUMERATOR) };

struct read_finding {
    read_finding_kind kind;
    std::uint8_t which = 0;
    std::int32_t place = 0;
    std::uint32_t a = 0, b = 0, c = 0;
    std::int32_t other = -1;
};

using read_findings = std::vector<read_finding>;

// Reads the image (its first `length` bytes of `image`) into a zero-filled
// record. Fails only when the image is shorter than the header. Node problems
// are appended to `diagnostics` in the order they occur. Blocks in the record
// may share the image's bytes. When `findings` is given, what the reader
// passed over is appended to it, in the order met.
[[nodiscard]] bool read_model(model& m, const std::shared_ptr<byte_store>& image, std::uint32_t length,
                              node_diagnostics& diagnostics, read_findings* findings = nullptr);

// The line the tool prints for a node problem, and for an image too short to
// hold the header.
void append_message(text_sink& out, const node_diagnostic& d);
void append_too_small_message(text_sink& out, std::uint32_t length);

}  // namespace kestrelmod::km
