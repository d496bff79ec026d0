// The records of the ledger export as the platform sends them, with their JSON keys. A key
// that an answer lacks leaves the field empty.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "service/util/json/json.h"

namespace app::model::entity {

// An id and a name: a reference to another record.
struct IdName {
  std::string Id;
  std::string Name;
  friend bool operator==(const IdName&, const IdName&) = default;
};

// One data point of a model's device definition.
struct Tag {
  std::string Name;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// The enumerated property "record" of the well model: Enum[i] is a stored value and
// EnumTitle[i] its display title. The platform's keys carry the digit: "enum1".
struct ModelRecord {
  std::vector<std::string> Enum;
  std::vector<std::string> EnumTitle;
  friend bool operator==(const ModelRecord&, const ModelRecord&) = default;
};
struct ModelProperties {
  ModelRecord Record;
  friend bool operator==(const ModelProperties&, const ModelProperties&) = default;
};
struct ModelSchema {
  ModelProperties Properties;
  friend bool operator==(const ModelSchema&, const ModelSchema&) = default;
};
struct ModelCustom {
  ModelSchema Schema;
  friend bool operator==(const ModelCustom&, const ModelCustom&) = default;
};
struct ModelDevice {
  std::vector<Tag> Tags;
  friend bool operator==(const ModelDevice&, const ModelDevice&) = default;
};

// A model (asset type).
struct Model {
  std::string Id;
  std::string Name;
  ModelCustom Custom;
  ModelDevice Device;
  friend bool operator==(const Model&, const Model&) = default;
};

// The asset's value of the well model's enumerated property.
struct NodeCustom {
  std::string Record;
  friend bool operator==(const NodeCustom&, const NodeCustom&) = default;
};

// An asset. Ledger cells show asset ids, not names.
struct Node {
  std::string Id;
  IdName Model;
  std::vector<IdName> Parent;  // an asset may hang under several others
  std::string Name;
  NodeCustom Custom;
  friend bool operator==(const Node&, const Node&) = default;
};

// One ledger row: the well, its lever points, its devices and the column values.
struct XlsxLayout {
  Node Cyj;
  std::vector<Node> Gd;
  std::vector<Node> ChildNodes;
  std::vector<std::string> Ids;
  friend bool operator==(const XlsxLayout&, const XlsxLayout&) = default;
};

}  // namespace app::model::entity

namespace service::util::json {

template <>
struct Record<app::model::entity::IdName> {
  using T = app::model::entity::IdName;
  static constexpr auto fields =
      std::make_tuple(Field("Id", "id", &T::Id), Field("Name", "name", &T::Name));
};
template <>
struct Record<app::model::entity::Tag> {
  using T = app::model::entity::Tag;
  static constexpr auto fields = std::make_tuple(Field("Name", "name", &T::Name));
};
template <>
struct Record<app::model::entity::ModelRecord> {
  using T = app::model::entity::ModelRecord;
  static constexpr auto fields = std::make_tuple(Field("Enum", "enum1", &T::Enum),
                                                 Field("EnumTitle", "enum_title1", &T::EnumTitle));
};
template <>
struct Record<app::model::entity::ModelProperties> {
  using T = app::model::entity::ModelProperties;
  static constexpr auto fields = std::make_tuple(Field("Record", "record", &T::Record));
};
template <>
struct Record<app::model::entity::ModelSchema> {
  using T = app::model::entity::ModelSchema;
  static constexpr auto fields = std::make_tuple(Field("Properties", "properties", &T::Properties));
};
template <>
struct Record<app::model::entity::ModelCustom> {
  using T = app::model::entity::ModelCustom;
  static constexpr auto fields = std::make_tuple(Field("Schema", "schema", &T::Schema));
};
template <>
struct Record<app::model::entity::ModelDevice> {
  using T = app::model::entity::ModelDevice;
  static constexpr auto fields = std::make_tuple(Field("Tags", "tags", &T::Tags));
};
template <>
struct Record<app::model::entity::Model> {
  using T = app::model::entity::Model;
  static constexpr auto fields =
      std::make_tuple(Field("Id", "id", &T::Id), Field("Name", "name", &T::Name),
                      Field("Custom", "custom", &T::Custom), Field("Device", "device", &T::Device));
};
template <>
struct Record<app::model::entity::NodeCustom> {
  using T = app::model::entity::NodeCustom;
  static constexpr auto fields = std::make_tuple(Field("Record", "record", &T::Record));
};
template <>
struct Record<app::model::entity::Node> {
  using T = app::model::entity::Node;
  static constexpr auto fields =
      std::make_tuple(Field("Id", "id", &T::Id), Field("Model", "model", &T::Model),
                      Field("Parent", "parent", &T::Parent), Field("Name", "name", &T::Name),
                      Field("Custom", "custom", &T::Custom));
};
template <>
struct Record<app::model::entity::XlsxLayout> {
  using T = app::model::entity::XlsxLayout;
  static constexpr auto fields = std::make_tuple(
      Field("Cyj", "Cyj", &T::Cyj), Field("Gd", "Gd", &T::Gd),
      Field("ChildNodes", "ChildNodes", &T::ChildNodes), Field("Ids", "Ids", &T::Ids));
};

}  // namespace service::util::json
