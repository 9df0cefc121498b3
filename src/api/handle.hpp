// What a public model handle holds, for the library's own code and its tests.
#pragma once

#include "check/check.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "model/model.hpp"

namespace kestrelmod {

struct model {
    km::model record;
    km::load_facts facts;  // what loading saw beside the record, for check()
};

// The refusal of a model with a table longer than a written file holds
// (table_full), which every call that writes from the model makes first.
std::optional<error> table_capacity_refusal(const km::model& m);

// A copy of the model (of the nodes in use only: the others were never set).
model_ptr copy_of(const model& m);

}  // namespace kestrelmod

namespace kestrelmod::km {

inline model& record_of(kestrelmod::model& m) { return m.record; }
inline const model& record_of(const kestrelmod::model& m) { return m.record; }

}  // namespace kestrelmod::km
