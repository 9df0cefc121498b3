// Fills a model record from a model image.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/text_sink.hpp"
#include "model/model.hpp"

namespace kestrelmod::km {

// What went wrong with one node while reading; reading goes on after each.
enum class node_issue : std::uint8_t {
    too_many_nodes,  // value: the table's capacity
    past_end,        // value: the offset of the record that passes the image end
};

struct node_diagnostic {
    node_issue kind;
    std::uint32_t value;
};

using node_diagnostics = std::vector<node_diagnostic>;

// Reads the image (its first `length` bytes of `image`) into a zero-filled
// record. Fails only when the image is shorter than the header. Node problems
// are appended to `diagnostics` in the order they occur. Blocks in the record
// may share the image's bytes.
[[nodiscard]] bool read_model(model& m, const std::shared_ptr<byte_store>& image, std::uint32_t length,
                              node_diagnostics& diagnostics);

// The line the tool prints for a node problem, and for an image too short to
// hold the header.
void append_message(text_sink& out, const node_diagnostic& d);
void append_too_small_message(text_sink& out, std::uint32_t length);

}  // namespace kestrelmod::km
