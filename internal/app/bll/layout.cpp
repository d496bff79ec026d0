/*
 * Reduces lever points, wells and devices to string views and 32-bit positions, and rebuilds a row
 * from them on demand. Lever points go in first, wells look them up, and devices look up the slots
 * that added wells created, so a device placed too early finds no slot. The Place functions read
 * the layout and write only to a batch; the Add functions merge that batch into the layout and
 * turn its positions into layout positions. Get then walks the linked values of a row's slot once
 * per column.
 */
#include "internal/app/bll/layout.h"

#include <algorithm>
#include <climits>
#include <functional>

namespace app::bll {

namespace entity = app::model::entity;

namespace {
// Marks an empty index slot, the end of a chain and a name without a column, so no real position
// may reach this value.
constexpr std::uint32_t kNone = UINT32_MAX;
constexpr std::size_t kArenaBlock = 1 << 20;
}  // namespace

std::string_view Arena::Keep(std::string_view s) {
  if (s.empty()) return {};
  // The long string goes to the front because back() must remain the block that left_ describes.
  // Adding at either end of a deque leaves its other strings in place, so their views hold.
  if (s.size() > kArenaBlock / 4) {
    // A long string gets a block of its own, so blocks are not left mostly empty.
    return blocks_.emplace_front(s);
  }
  if (s.size() > left_) {
    blocks_.emplace_back().reserve(kArenaBlock);
    left_ = kArenaBlock;
  }
  std::string& b = blocks_.back();
  const std::size_t at = b.size();
  b.append(s);  // within the reserved capacity: earlier views stay valid
  left_ -= s.size();
  return std::string_view(b.data() + at, s.size());
}

// An open-addressing index over ids kept elsewhere: each slot holds a position in `keys`.
class ExlLayout::IdIndex {
 public:
  // The table size starts at 16 and only doubles, so masking with size - 1 can replace a modulo.
  // The index holds the address of the vector, not of its elements, so the vector may reallocate.
  explicit IdIndex(const std::vector<std::string_view>* keys) : keys_(keys), table_(16, kNone) {}

  // The position recorded for `id`, or kNone.
  std::uint32_t Find(std::string_view id) const {
    // Ends because Put keeps at least half of the slots empty, so each probe meets the id or a
    // kNone.
    for (std::size_t i = Home(id);; i = (i + 1) & (table_.size() - 1)) {
      const std::uint32_t at = table_[i];
      if (at == kNone) return kNone;
      if ((*keys_)[at] == id) return at;
    }
  }
  // Records `pos` for its key, keys[pos], replacing the position recorded before.
  void Put(std::uint32_t pos) {
    // With 16 slots, the ninth key makes 9 * 2 > 16 and doubles the table to 32.
    if ((count_ + 1) * 2 > table_.size()) Grow();
    const std::string_view id = (*keys_)[pos];
    for (std::size_t i = Home(id);; i = (i + 1) & (table_.size() - 1)) {
      std::uint32_t& at = table_[i];
      if (at == kNone) {
        at = pos;
        ++count_;
        return;
      }
      if ((*keys_)[at] == id) {
        at = pos;
        return;
      }
    }
  }

 private:
  std::size_t Home(std::string_view id) const {
    return std::hash<std::string_view>{}(id) & (table_.size() - 1);
  }
  void Grow() {
    std::vector<std::uint32_t> old(table_.size() * 2, kNone);
    old.swap(table_);
    // Put counts the entries again. They fill at most a quarter of the doubled table, so Put
    // cannot call Grow from here.
    count_ = 0;
    for (std::uint32_t at : old) {
      if (at != kNone) Put(at);
    }
  }

  const std::vector<std::string_view>* keys_;
  std::vector<std::uint32_t> table_;
  std::size_t count_ = 0;
};

ExlLayout::ExlLayout(std::vector<std::string> header)
    : header_(std::move(header)),
      lever_index_(std::make_unique<IdIndex>(&lever_ids_)),
      slot_index_(std::make_unique<IdIndex>(&slot_ids_)),
      seen_wells_index_(std::make_unique<IdIndex>(&seen_wells_)),
      seen_devices_index_(std::make_unique<IdIndex>(&seen_devices_)) {
  // Several columns may carry the same name: they share a group.
  for (const auto& name : header_) {
    // The size is read before the insertion, so a new name gets the next free number and a
    // repeated one keeps its own: A, B, A gives groups 0, 1, 0.
    auto it = group_of_name_.try_emplace(name, static_cast<std::uint32_t>(group_of_name_.size()));
    column_group_.push_back(it.first->second);
  }
}

void ExlLayout::SetModelNames(const std::map<std::string, std::string>& idNameMap) {
  group_of_model_.clear();
  for (const auto& [id, name] : idNameMap) {
    auto g = group_of_name_.find(name);
    // A model without a column is stored as kNone rather than left out, so that GroupOf does not
    // fall back to the device's own name.
    group_of_model_.emplace(id, g == group_of_name_.end() ? kNone : g->second);
  }
}

// Defined here because destroying the index pointers needs the complete IdIndex.
ExlLayout::~ExlLayout() = default;

void ExlLayout::AddLever(const entity::Node& lever) {
  const std::uint32_t pos = static_cast<std::uint32_t>(lever_ids_.size());
  // Find must run before Put replaces the entry. For ids g0, g1, g0 the chain of g0 starts at 2
  // and leads to 0.
  lever_prev_.push_back(lever_index_->Find(lever.Id));
  lever_ids_.push_back(arena_.Keep(lever.Id));
  lever_index_->Put(pos);
}

void ExlLayout::PlaceWell(const entity::Node& well, Batch* batch) const {
  Batch::Well w{batch->arena_.Keep(well.Id), batch->arena_.Keep(well.Custom.Record),
                static_cast<std::uint32_t>(batch->gd_.size()), 0, well.Parent.size() >= 2};
  for (const auto& p : well.Parent) {
    for (std::uint32_t at = lever_index_->Find(p.Id); at != kNone; at = lever_prev_[at]) {
      batch->gd_.push_back(at);
    }
  }
  // In the order of the lever points, once per matching parent entry.
  std::sort(batch->gd_.begin() + w.gd_begin, batch->gd_.end());
  w.gd_end = static_cast<std::uint32_t>(batch->gd_.size());
  batch->wells_.push_back(w);
}

void ExlLayout::AddWells(std::unique_ptr<Batch> batch, bool split) {
  const std::size_t need = rows_.size() + batch->wells_.size();
  if (rows_.capacity() < need) {
    // Growing by at least half keeps many small batches from each copying all rows again.
    rows_.reserve(std::max(need, rows_.capacity() * 3 / 2));
    well_ids_.reserve(rows_.capacity());
  }
  for (std::size_t i = 0; i < batch->wells_.size(); ++i) {
    const Batch::Well& w = batch->wells_[i];
    // The test counts parent entries, not distinct parents. In an unsplit search a well listed
    // twice keeps both rows, which share a slot.
    if (split && w.several_parents) {
      if (seen_wells_index_->Find(w.id) != kNone) continue;
      seen_wells_.push_back(w.id);
      seen_wells_index_->Put(static_cast<std::uint32_t>(seen_wells_.size() - 1));
    }
    std::uint32_t slot = slot_index_->Find(w.id);
    if (slot == kNone) {
      slot = static_cast<std::uint32_t>(slot_ids_.size());
      slot_ids_.push_back(w.id);
      slot_index_->Put(slot);
      head_.push_back(kNone);
      tail_.push_back(kNone);
    }
    RowInfo row{w.record, static_cast<std::uint32_t>(gd_.size()), 0, slot};
    // The batch's range counts from its own gd_, so the row records where the copy lands in the
    // layout's.
    gd_.insert(gd_.end(), batch->gd_.begin() + w.gd_begin, batch->gd_.begin() + w.gd_end);
    row.gd_end = static_cast<std::uint32_t>(gd_.size());
    rows_.push_back(row);
    well_ids_.push_back(w.id);
  }
  batch->wells_ = {};
  std::vector<std::uint32_t>().swap(batch->gd_);
  kept_.push_back(std::move(batch));
}

std::uint32_t ExlLayout::GroupOf(const entity::Node& device) const {
  if (auto m = group_of_model_.find(device.Model.Id); m != group_of_model_.end()) return m->second;
  auto g = group_of_name_.find(device.Name);
  return g == group_of_name_.end() ? kNone : g->second;
}

void ExlLayout::PlaceDevice(const entity::Node& device, Batch* batch) const {
  const std::uint32_t group = GroupOf(device);
  if (group == kNone) return;  // fills no column
  const auto first = static_cast<std::uint32_t>(batch->values_.size());
  std::string_view id;
  for (const auto& p : device.Parent) {
    const std::uint32_t slot = slot_index_->Find(p.Id);
    if (slot == kNone) continue;
    // Copied at the first matching parent, so a device with no known well takes no arena space.
    if (id.data() == nullptr) id = batch->arena_.Keep(device.Id);
    batch->values_.push_back({group, slot, id});
  }
  const auto count = static_cast<std::uint32_t>(batch->values_.size()) - first;
  if (device.Parent.size() >= 2 && count > 0) batch->shared_.push_back({first, count, id});
}

void ExlLayout::AddDevices(std::unique_ptr<Batch> batch, bool split) {
  // A device of several parents that an earlier part (or this one) listed already is
  // dropped: its values are unlinked.
  const std::size_t n = batch->values_.size();
  if (split) {
    for (const auto& s : batch->shared_) {
      if (seen_devices_index_->Find(s.id) != kNone) {
        for (std::uint32_t i = s.first; i < s.first + s.count; ++i) batch->values_[i].group = kNone;
        continue;
      }
      seen_devices_.push_back(s.id);
      seen_devices_index_->Put(static_cast<std::uint32_t>(seen_devices_.size() - 1));
    }
  }
  // Adopted values start at a multiple of the chunk size: after a first batch of 10 values, the
  // next begins at 4096. The count n was taken beforehand, and the unused positions between are
  // never linked.
  const std::size_t base = values_.Adopt(std::move(batch->values_));
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::uint32_t>(base + i);
    Batch::Value& v = values_[at];
    // The slot must be read before link takes on its second meaning, the next value.
    const std::uint32_t slot = v.link;
    v.link = kNone;
    if (v.group == kNone) continue;
    if (tail_[slot] == kNone) {
      head_[slot] = at;
    } else {
      values_[tail_[slot]].link = at;
    }
    tail_[slot] = at;
  }
  std::vector<Batch::Shared>().swap(batch->shared_);
  kept_.push_back(std::move(batch));
}

void ExlLayout::Get(std::size_t i, Row* out) const {
  const RowInfo& r = rows_[i];
  out->well = well_ids_[i];
  out->record = r.record;
  out->gd.clear();
  for (std::uint32_t g = r.gd_begin; g < r.gd_end; ++g) out->gd.push_back(lever_ids_[gd_[g]]);
  // Column k lists the ids of its devices in their order, then one empty value if the row
  // then holds exactly k values.
  out->ids.clear();
  const std::uint32_t first = head_[r.slot];
  for (std::size_t k = 0; k < column_group_.size(); ++k) {
    for (std::uint32_t v = first; v != kNone; v = values_[v].link) {
      if (values_[v].group == column_group_[k]) out->ids.push_back(values_[v].id);
    }
    // With columns A, B, C and devices a1 and c1, B finds one value at k = 1 and adds an empty
    // one, giving a1, empty, c1. With a1, a2 and c1, two values already stand at k = 1, so none is
    // added.
    if (out->ids.size() == k) out->ids.emplace_back();
  }
}

}  // namespace app::bll
