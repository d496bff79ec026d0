// The standard error body: {"code":<int>,"message":<string>}, both members always present.
#pragma once

#include <string>
#include <tuple>

#include "service/util/json/json.h"

namespace service::web::schema {

struct ErrorItem {
  int Code = 0;
  std::string Message;
};

}  // namespace service::web::schema

template <>
struct service::util::json::Record<service::web::schema::ErrorItem> {
  static constexpr auto fields =
      std::make_tuple(Field("Code", "code", &service::web::schema::ErrorItem::Code),
                      Field("Message", "message", &service::web::schema::ErrorItem::Message));
};
