/*
 * Drops the blocks a model record holds and words the refusal of an oversized table.
 */
#include "model/model.hpp"

namespace kestrelmod::km {

void free_model(model& m) {
    // The second bound stops a count above the table's size from indexing past it; a negative
    // count releases nothing.
    for (int i = 0; i < m.num_nodes && i < max_nodes; ++i) {
        model_node& n = m.nodes[static_cast<std::size_t>(i)];
        n.vertices.reset();
        n.colours.reset();
        n.opagdl.reset();
        n.xlugdl.reset();
        n.raw_rodata.reset();
    }
    for (int i = 0; i < m.numtexconfigs && i < max_texconfigs; ++i)
        m.texconfigs[static_cast<std::size_t>(i)].texdata.reset();
}

}  // namespace kestrelmod::km

namespace kestrelmod::km {

std::string table_capacity_message(std::int64_t texconfigs, std::int64_t parts) {
    // Exactly max_texconfigs still fits; one more is refused.
    if (texconfigs > max_texconfigs)
        return "model has " + std::to_string(texconfigs) + " texconfigs; a written file holds at most " +
               std::to_string(max_texconfigs);
    if (parts > max_parts)
        return "model has " + std::to_string(parts) + " parts; a written file holds at most " + std::to_string(max_parts);
    // Empty means both counts fit; negative ones pass too.
    return {};
}

}  // namespace kestrelmod::km
