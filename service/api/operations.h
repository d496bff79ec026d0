// The tables of the platform's named operations. Each operation is one line: its shape (the
// argument list and the verb), its name, the service that owns it and its path template
// ("%s" takes the identifiers in argument order). The interface Client declares and the
// client implements every line of these tables, so an operation is never written twice.
#pragma once

// Shapes. The argument lists, after `Header& headers`:
//   QUERY       const Query& query, Target result          GET  path?query=<json>
//   GET_ID      const std::string& id, Target result       GET  path(id)
//   DEL_ID      const std::string& id, Target result       DELETE path(id)
//   POST        const Data& data, Target result            POST path
//   PATCH, PUT  const Data& data, Target result            PATCH / PUT path
//   POST_ID, PATCH_ID, PUT_ID
//               const std::string& id, const Data& data, Target result
//   *_A         the same with `bool archive` (sent as the parameter "archive"), placed after
//               the id, or after data for POST_A, or first for QUERY_A
//   T_*         the same with `const std::string& tableName` first
//   T_QUERY_PATCH  tableName, query, data, result           PATCH path(tableName)?query=
//   T_QUERY_DEL    tableName, query, result                 DELETE path(tableName)?query=
//   *_COUNT     as above, returning the response header "count" beside the error
#define QUORV_API_SIG_QUERY(name) \
  util::Error name(Header& headers, const Query& query, Target result)
#define QUORV_API_SIG_GET_ID(name) \
  util::Error name(Header& headers, const std::string& id, Target result)
#define QUORV_API_SIG_DEL_ID(name) QUORV_API_SIG_GET_ID(name)
#define QUORV_API_SIG_POST(name) util::Error name(Header& headers, const Data& data, Target result)
#define QUORV_API_SIG_PATCH(name) QUORV_API_SIG_POST(name)
#define QUORV_API_SIG_PUT(name) QUORV_API_SIG_POST(name)
#define QUORV_API_SIG_POST_ID(name) \
  util::Error name(Header& headers, const std::string& id, const Data& data, Target result)
#define QUORV_API_SIG_PATCH_ID(name) QUORV_API_SIG_POST_ID(name)
#define QUORV_API_SIG_PUT_ID(name) QUORV_API_SIG_POST_ID(name)
#define QUORV_API_SIG_QUERY_A(name) \
  util::Error name(Header& headers, bool archive, const Query& query, Target result)
#define QUORV_API_SIG_GET_ID_A(name) \
  util::Error name(Header& headers, const std::string& id, bool archive, Target result)
#define QUORV_API_SIG_DEL_ID_A(name) QUORV_API_SIG_GET_ID_A(name)
#define QUORV_API_SIG_POST_A(name) \
  util::Error name(Header& headers, const Data& data, bool archive, Target result)
#define QUORV_API_SIG_PATCH_ID_A(name)                                                     \
  util::Error name(Header& headers, const std::string& id, bool archive, const Data& data, \
                   Target result)
#define QUORV_API_SIG_PUT_ID_A(name) QUORV_API_SIG_PATCH_ID_A(name)
#define QUORV_API_SIG_T_QUERY(name) \
  util::Error name(Header& headers, const std::string& tableName, const Query& query, Target result)
#define QUORV_API_SIG_T_GET_ID(name)                                                     \
  util::Error name(Header& headers, const std::string& tableName, const std::string& id, \
                   Target result)
#define QUORV_API_SIG_T_DEL_ID(name) QUORV_API_SIG_T_GET_ID(name)
#define QUORV_API_SIG_T_POST(name) \
  util::Error name(Header& headers, const std::string& tableName, const Data& data, Target result)
#define QUORV_API_SIG_T_PATCH_ID(name)                                                   \
  util::Error name(Header& headers, const std::string& tableName, const std::string& id, \
                   const Data& data, Target result)
#define QUORV_API_SIG_T_PUT_ID(name) QUORV_API_SIG_T_PATCH_ID(name)
#define QUORV_API_SIG_T_QUERY_PATCH(name)                                             \
  util::Error name(Header& headers, const std::string& tableName, const Query& query, \
                   const Data& data, Target result)
#define QUORV_API_SIG_T_QUERY_DEL(name) QUORV_API_SIG_T_QUERY(name)
#define QUORV_API_SIG_T_QUERY_PATCH_COUNT(name)                                       \
  std::pair<int64_t, util::Error> name(Header& headers, const std::string& tableName, \
                                       const Query& query, const Data& data, Target result)
#define QUORV_API_SIG_T_QUERY_DEL_COUNT(name)                                         \
  std::pair<int64_t, util::Error> name(Header& headers, const std::string& tableName, \
                                       const Query& query, Target result)

// The six operations of a resource family: search, read, create, delete, update, replace.
#define QUORV_API_FAMILY(OP, R, svc, base)       \
  OP(QUERY, Find##R##Query, svc, base)           \
  OP(GET_ID, Find##R##ById, svc, base "/%s")     \
  OP(POST, Save##R, svc, base)                   \
  OP(DEL_ID, Del##R##ById, svc, base "/%s")      \
  OP(PATCH_ID, Update##R##ById, svc, base "/%s") \
  OP(PUT_ID, Replace##R##ById, svc, base "/%s")

// Resources. A family line gives all six operations; the resources that differ list their
// operations one by one.
#define QUORV_API_RESOURCE_OPERATIONS(OP)                            \
  QUORV_API_FAMILY(OP, Event, kEvent, "event/event")                 \
  QUORV_API_FAMILY(OP, Handler, kEvent, "event/eventHandler")        \
  QUORV_API_FAMILY(OP, Model, kCore, "core/model")                   \
  QUORV_API_FAMILY(OP, Table, kExt, "ext/table")                     \
  QUORV_API_FAMILY(OP, User, kCore, "core/user")                     \
  QUORV_API_FAMILY(OP, Gateway, kGateway, "gateway/gateway")         \
  QUORV_API_FAMILY(OP, Log, kCore, "core/log")                       \
  QUORV_API_FAMILY(OP, Flow, kFlow, "flow/flow")                     \
  QUORV_API_FAMILY(OP, SystemVariable, kCore, "core/systemVariable") \
  QUORV_API_FAMILY(OP, Message, kCore, "core/message")               \
  OP(POST, SaveManyUser, kCore, "core/user/many")                    \
  OP(GET_ID, FindGatewayByType, kGateway, "gateway/gateway/type/%s") \
  OP(QUERY, FindNodeQuery, kCore, "core/node")                       \
  OP(GET_ID, FindNodeById, kCore, "core/node/_id/%s")                \
  OP(GET_ID, FindTagsById, kCore, "core/node/tag/%s")                \
  OP(POST, SaveNode, kCore, "core/node")                             \
  OP(DEL_ID, DelNodeById, kCore, "core/node/%s")                     \
  OP(PATCH_ID, UpdateNodeById, kCore, "core/node/%s")                \
  OP(PUT_ID, ReplaceNodeById, kCore, "core/node/%s")                 \
  OP(QUERY, FindSettingQuery, kCore, "core/setting")                 \
  OP(GET_ID, FindSettingById, kCore, "core/setting/%s")              \
  OP(POST, SaveSetting, kCore, "core/setting")                       \
  OP(DEL_ID, DelSettingById, kCore, "core/setting/%s")               \
  OP(PATCH, UpdateSettingById, kCore, "core/setting")                \
  OP(PUT, ReplaceSettingById, kCore, "core/setting")                 \
  OP(QUERY_A, FindWarnQuery, kWarning, "warning/warning")            \
  OP(GET_ID_A, FindWarnById, kWarning, "warning/warning/%s")         \
  OP(POST_A, SaveWarn, kWarning, "warning/warning")                  \
  OP(DEL_ID_A, DelWarnById, kWarning, "warning/warning/%s")          \
  OP(PATCH_ID_A, UpdateWarnById, kWarning, "warning/warning/%s")     \
  OP(PUT_ID_A, ReplaceWarnById, kWarning, "warning/warning/%s")      \
  OP(QUERY, FindDepartmentQuery, kCore, "core/department")           \
  OP(GET_ID, FindDepartmentById, kCore, "core/department/%s")        \
  OP(QUERY, FindFlowTaskQuery, kFlow, "flow/flowTask")               \
  OP(POST, SaveFlowTask, kFlow, "flow/flowTask")                     \
  OP(DEL_ID, DelFlowTaskById, kFlow, "flow/flowTask/%s")             \
  OP(PATCH_ID, UpdateFlowTaskById, kFlow, "flow/flowTask/%s")        \
  OP(PUT_ID, ReplaceFlowTaskById, kFlow, "flow/flowTask/%s")         \
  OP(QUERY, FindRuleQuery, kWarning, "warning/rule")

// Rows of extension tables. DelExtAll takes a table name of any kind and is declared apart.
#define QUORV_API_EXT_OPERATIONS(OP)                           \
  OP(T_QUERY, FindExtQuery, kExt, "ext/ext/%s")                \
  OP(T_GET_ID, FindExtById, kExt, "ext/ext/%s/%s")             \
  OP(T_POST, SaveExt, kExt, "ext/ext/%s")                      \
  OP(T_POST, SaveManyExt, kExt, "ext/ext/%s/many")             \
  OP(T_PATCH_ID, UpdateExtById, kExt, "ext/ext/%s/%s")         \
  OP(T_PUT_ID, ReplaceExtById, kExt, "ext/ext/%s/%s")          \
  OP(T_DEL_ID, DelExtById, kExt, "ext/ext/%s/%s")              \
  OP(T_QUERY_PATCH, UpdateManyExt, kExt, "ext/ext/many/%s")    \
  OP(T_QUERY_PATCH_COUNT, UpdateExts, kExt, "ext/ext/many/%s") \
  OP(T_QUERY_DEL, DelManyExt, kExt, "ext/ext/many/%s")         \
  OP(T_QUERY_DEL_COUNT, DelExts, kExt, "ext/ext/many/%s")

// Data queries and device commands that hand over to the common GET and POST.
#define QUORV_API_DATA_OPERATIONS(OP)                             \
  OP(QUERY, GetLatest, kCore, "core/data/latest")                 \
  OP(POST, PostLatest, kCore, "core/data/latest")                 \
  OP(QUERY, GetQuery, kCore, "core/data/query")                   \
  OP(POST, PostQuery, kCore, "core/data/query")                   \
  OP(QUERY, FindDeviceOnlineStatus, kCore, "core/status/stats")   \
  OP(POST_ID, ChangeCommand, kDriver, "driver/driver/%s/command") \
  OP(POST, BatchCommand, kDriver, "driver/driver/batchRun")

#define QUORV_API_ALL_OPERATIONS(OP) \
  QUORV_API_RESOURCE_OPERATIONS(OP)  \
  QUORV_API_EXT_OPERATIONS(OP)       \
  QUORV_API_DATA_OPERATIONS(OP)
