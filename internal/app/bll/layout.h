// The ledger's row layout, folded as the records arrive: one row per well with the lever
// points it hangs under and one value per configured column.
//
// The rule, for wells W in answer order, lever points L and devices D in answer order:
//  - W's lever points: every L whose id one of W's parent entries carries, in the order of
//    the lever points, once per matching parent entry.
//  - W's devices: every D with W among its parents, in device order, once per matching
//    parent entry. A device counts under the name of its model when the model id is a key of
//    the id-name map, else under its own name.
//  - W's values: for each column k, the ids of W's devices named like column k, then one
//    empty value if the values then number exactly k.
// Lever points, wells and devices come in that order. Only what the sheet shows is kept: ids
// and values in arenas, no record of its own per asset; devices that fill no column are
// dropped as they come. The cost is linear in the records and the cells.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/model/entity/entity.h"

namespace app::bll {

// Strings kept for the life of an export, in large blocks: a view stays valid as long as
// the arena, and a string costs no heap block of its own. Not thread-safe.
class Arena {
 public:
  std::string_view Keep(std::string_view s);

 private:
  std::deque<std::string> blocks_;
  std::size_t left_ = 0;
};

// What the workbook reads of the rows, one row at a time.
class SheetSource {
 public:
  struct Row {
    std::string_view well;              // the well's id
    std::string_view record;            // its value of the well model's enumeration
    std::vector<std::string_view> gd;   // its lever points' ids
    std::vector<std::string_view> ids;  // its column values
  };
  virtual ~SheetSource() = default;
  virtual std::size_t Rows() const = 0;
  // Fills *out with row i (views valid while the source lives).
  virtual void Get(std::size_t i, Row* out) const = 0;
};

// A list that grows a chunk at a time: no element ever moves, and at most one chunk is
// partly unused. Not thread-safe.
template <typename T>
class Chunks {
 public:
  static constexpr std::size_t kChunk = 4096;
  void push_back(const T& v) {
    if (size_ % kChunk == 0) chunks_.push_back(std::unique_ptr<T[]>(new T[kChunk]));
    chunks_.back()[size_ % kChunk] = v;
    ++size_;
  }
  T& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const T& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  std::size_t size() const { return size_; }
  // Appends the chunks of `other`, whose element i becomes element Base() + i; returns that
  // base.
  std::size_t Adopt(Chunks&& other) {
    const std::size_t base = chunks_.size() * kChunk;
    for (auto& c : other.chunks_) chunks_.push_back(std::move(c));
    size_ = chunks_.size() * kChunk;
    other.chunks_.clear();
    other.size_ = 0;
    return base;
  }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

class ExlLayout : public SheetSource {
 public:
  // What one search (or one part of a split search) delivered, reduced to what the layout
  // keeps. Parts may be reduced on several threads at once (Place* only reads the layout),
  // and are then added in part order. An asset with several parents can be listed by two
  // parts; it counts once, the first time.
  class Batch {
   private:
    friend class ExlLayout;
    Arena arena_;
    struct Well {
      std::string_view id, record;
      std::uint32_t gd_begin, gd_end;
      bool several_parents;
    };
    Chunks<Well> wells_;
    std::vector<std::uint32_t> gd_;  // lever positions
    // One (device, well) pair that fills a column. In a batch `link` is the well's slot;
    // once added, the next value of that slot.
    struct Value {
      std::uint32_t group;  // the column name's
      std::uint32_t link;
      std::string_view id;
    };
    Chunks<Value> values_;
    struct Shared {  // a device of several parents, and its values
      std::uint32_t first, count;
      std::string_view id;
    };
    std::vector<Shared> shared_;
  };

  // `header`: the column names, in order.
  explicit ExlLayout(std::vector<std::string> header);
  ~ExlLayout() override;
  ExlLayout(const ExlLayout&) = delete;
  ExlLayout& operator=(const ExlLayout&) = delete;

  void AddLever(const model::entity::Node& lever);
  // The lever points' ids, in order (valid while the layout lives).
  const std::vector<std::string_view>& LeverIds() const { return lever_ids_; }

  // `split`: the batch is one part of a search split in several.
  void PlaceWell(const model::entity::Node& well, Batch* batch) const;
  void AddWells(std::unique_ptr<Batch> batch, bool split);
  // The wells' ids, in row order (valid while the layout lives).
  const std::vector<std::string_view>& WellIds() const { return well_ids_; }

  // Model id to model name, as the export sees it; before the first device is placed.
  void SetModelNames(const std::map<std::string, std::string>& idNameMap);
  void PlaceDevice(const model::entity::Node& device, Batch* batch) const;
  void AddDevices(std::unique_ptr<Batch> batch, bool split);

  std::size_t Rows() const override { return rows_.size(); }
  void Get(std::size_t i, Row* out) const override;

 private:
  class IdIndex;
  std::uint32_t GroupOf(const model::entity::Node& device) const;

  std::vector<std::string> header_;
  std::vector<std::uint32_t> column_group_;
  std::map<std::string, std::uint32_t, std::less<>> group_of_name_;
  std::map<std::string, std::uint32_t, std::less<>> group_of_model_;  // kNone: no column

  Arena arena_;
  std::vector<std::string_view> lever_ids_;
  std::vector<std::uint32_t> lever_prev_;  // the previous position of the same id
  std::unique_ptr<IdIndex> lever_index_;   // lever id -> its last position

  struct RowInfo {
    std::string_view record;
    std::uint32_t gd_begin, gd_end;
    std::uint32_t slot;  // wells listed twice share one slot, and their devices
  };
  std::vector<RowInfo> rows_;
  std::vector<std::string_view> well_ids_;
  std::vector<std::uint32_t> gd_;
  std::vector<std::string_view> slot_ids_;
  std::unique_ptr<IdIndex> slot_index_;  // well id -> slot
  // Assets of several parents already added from an earlier part.
  std::vector<std::string_view> seen_wells_, seen_devices_;
  std::unique_ptr<IdIndex> seen_wells_index_, seen_devices_index_;

  // Each slot's column values as a list through `link`, in arrival order.
  Chunks<Batch::Value> values_;
  std::vector<std::uint32_t> head_, tail_;
  std::vector<std::unique_ptr<Batch>> kept_;  // the arenas the views point into
};

}  // namespace app::bll
