/*
 * Checks which request an operation sends and what it does with the reply. kOps pairs an operation
 * with the method and full URL it must produce, and one test runs the table through a client with
 * an empty Host, using the capture server as HTTP proxy so that the default endpoints become
 * visible. The tests after it use the fixture's api and srv directly: a Reply is set, the
 * operation is called, then the result and the recorded request are compared. They cover query
 * encoding, the count header, and operations with status or token rules of their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "service/api/api.h"
#include "service/api/testing/fixture.h"
#include "test/support/scoped_env.h"

namespace service::api {
namespace {

using testing::ApiFixture;
using testing::Captured;
using ::testing::HasSubstr;
using testing::Item;
using testing::Reply;

// UploadMediaFile takes its stream by non-const reference, so a named stream is needed. An empty
// one is enough, as the table checks only method and URL. After a successful upload error() gives
// an empty Error, which the table test reads as success.
util::Error UploadEmpty(client& c, Header& h) {
  std::istringstream in("");
  return c.UploadMediaFile(h, "f.txt", "", "add", in).error();
}

// One operation and the request it must cause. The call column has one signature for every row, so
// operations with different arguments and return types fit in one table; a row fixes its own ids
// and flags and takes only the query and data from the test.
struct OpCase {
  const char* name;
  const char* method;
  const char* url;  // as it reaches the proxy: the service's default endpoint, path, query
  // A plain function pointer, so a row's lambda cannot capture. Operations returning a pair or a
  // Result are cut down to their Error.
  util::Error (*call)(client& c, Header& h, const Query& q, const Data& d);
};

// One row per operation name. The client runs with Host empty and the capture server as
// the HTTP proxy, so each request shows the default endpoint of the service that owns it.
const OpCase kOps[] = {
    {"FindEventQuery", "GET", "http://event:9002/event/event?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The test passes the map {"a":1}, which goes out as JSON in the single parameter query:
       // %7B is {, %22 a quote, %3A a colon, %7D }. A null result means the reply's content is not
       // wanted, here and in the rows below that take a result.
       return c.FindEventQuery(h, q, nullptr);
     }},
    {"FindEventById", "GET", "http://event:9002/event/event/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // "i1" fills the %s of "event/event/%s"; the service constant kEvent decides the host and
       // port.
       return c.FindEventById(h, "i1", nullptr);
     }},
    {"SaveEvent", "POST", "http://event:9002/event/event",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // POST shape: the data goes in the body, which this table does not compare, and the path is
       // the bare base.
       return c.SaveEvent(h, d, nullptr);
     }},
    {"DelEventById", "DELETE", "http://event:9002/event/event/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // DEL_ID has the same signature as GET_ID, so a swap of the two in operations.h would still
       // compile; the method column is what catches it.
       return c.DelEventById(h, "i1", nullptr);
     }},
    {"UpdateEventById", "PATCH", "http://event:9002/event/event/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // PATCH_ID and PUT_ID also share one signature and one URL, so this row and the next differ
       // only in name and method.
       return c.UpdateEventById(h, "i1", d, nullptr);
     }},
    {"ReplaceEventById", "PUT", "http://event:9002/event/event/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceEventById(h, "i1", d, nullptr);
     }},
    {"FindHandlerQuery", "GET", "http://event:9002/event/eventHandler?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // A second family owned by kEvent: the path segment is eventHandler, while the operation
       // names say Handler, so the base path cannot be derived from the name.
       return c.FindHandlerQuery(h, q, nullptr);
     }},
    {"FindHandlerById", "GET", "http://event:9002/event/eventHandler/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindHandlerById(h, "i1", nullptr);
     }},
    {"SaveHandler", "POST", "http://event:9002/event/eventHandler",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveHandler(h, d, nullptr);
     }},
    {"DelHandlerById", "DELETE", "http://event:9002/event/eventHandler/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelHandlerById(h, "i1", nullptr);
     }},
    {"UpdateHandlerById", "PATCH", "http://event:9002/event/eventHandler/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateHandlerById(h, "i1", d, nullptr);
     }},
    {"ReplaceHandlerById", "PUT", "http://event:9002/event/eventHandler/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceHandlerById(h, "i1", d, nullptr);
     }},
    {"FindModelQuery", "GET", "http://core:9000/core/model?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The service constant and the base path are separate macro arguments: kCore gives the host
       // and port, "core/model" the path. This URL checks both at once.
       return c.FindModelQuery(h, q, nullptr);
     }},
    {"FindModelById", "GET", "http://core:9000/core/model/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindModelById(h, "i1", nullptr);
     }},
    {"SaveModel", "POST", "http://core:9000/core/model",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveModel(h, d, nullptr);
     }},
    {"DelModelById", "DELETE", "http://core:9000/core/model/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelModelById(h, "i1", nullptr);
     }},
    {"UpdateModelById", "PATCH", "http://core:9000/core/model/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateModelById(h, "i1", d, nullptr);
     }},
    {"ReplaceModelById", "PUT", "http://core:9000/core/model/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceModelById(h, "i1", d, nullptr);
     }},
    {"FindTableQuery", "GET", "http://ext:9001/ext/table?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // This family lives at ext/table; the rows of FindExtQuery and its kin use ext/ext on the
       // same service.
       return c.FindTableQuery(h, q, nullptr);
     }},
    {"FindTableById", "GET", "http://ext:9001/ext/table/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindTableById(h, "i1", nullptr);
     }},
    {"SaveTable", "POST", "http://ext:9001/ext/table",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveTable(h, d, nullptr);
     }},
    {"DelTableById", "DELETE", "http://ext:9001/ext/table/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelTableById(h, "i1", nullptr);
     }},
    {"UpdateTableById", "PATCH", "http://ext:9001/ext/table/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateTableById(h, "i1", d, nullptr);
     }},
    {"ReplaceTableById", "PUT", "http://ext:9001/ext/table/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceTableById(h, "i1", d, nullptr);
     }},
    {"FindUserQuery", "GET", "http://core:9000/core/user?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindUserQuery(h, q, nullptr);
     }},
    {"FindUserById", "GET", "http://core:9000/core/user/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindUserById(h, "i1", nullptr);
     }},
    {"SaveUser", "POST", "http://core:9000/core/user",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveUser(h, d, nullptr);
     }},
    {"DelUserById", "DELETE", "http://core:9000/core/user/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelUserById(h, "i1", nullptr);
     }},
    {"UpdateUserById", "PATCH", "http://core:9000/core/user/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateUserById(h, "i1", d, nullptr);
     }},
    {"ReplaceUserById", "PUT", "http://core:9000/core/user/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceUserById(h, "i1", d, nullptr);
     }},
    {"FindGatewayQuery", "GET", "http://gateway:9004/gateway/gateway?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The path repeats gateway because the base is "gateway/gateway". The host is set apart
       // from the path, so neither segment is a duplicate to remove.
       return c.FindGatewayQuery(h, q, nullptr);
     }},
    {"FindGatewayById", "GET", "http://gateway:9004/gateway/gateway/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindGatewayById(h, "i1", nullptr);
     }},
    {"SaveGateway", "POST", "http://gateway:9004/gateway/gateway",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveGateway(h, d, nullptr);
     }},
    {"DelGatewayById", "DELETE", "http://gateway:9004/gateway/gateway/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelGatewayById(h, "i1", nullptr);
     }},
    {"UpdateGatewayById", "PATCH", "http://gateway:9004/gateway/gateway/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateGatewayById(h, "i1", d, nullptr);
     }},
    {"ReplaceGatewayById", "PUT", "http://gateway:9004/gateway/gateway/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceGatewayById(h, "i1", d, nullptr);
     }},
    {"FindLogQuery", "GET", "http://core:9000/core/log?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindLogQuery(h, q, nullptr);
     }},
    {"FindLogById", "GET", "http://core:9000/core/log/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindLogById(h, "i1", nullptr);
     }},
    {"SaveLog", "POST", "http://core:9000/core/log",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveLog(h, d, nullptr);
     }},
    {"DelLogById", "DELETE", "http://core:9000/core/log/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelLogById(h, "i1", nullptr);
     }},
    {"UpdateLogById", "PATCH", "http://core:9000/core/log/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateLogById(h, "i1", d, nullptr);
     }},
    {"ReplaceLogById", "PUT", "http://core:9000/core/log/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceLogById(h, "i1", d, nullptr);
     }},
    {"FindFlowQuery", "GET", "http://flow:9005/flow/flow?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindFlowQuery(h, q, nullptr);
     }},
    {"FindFlowById", "GET", "http://flow:9005/flow/flow/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindFlowById(h, "i1", nullptr);
     }},
    {"SaveFlow", "POST", "http://flow:9005/flow/flow",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveFlow(h, d, nullptr);
     }},
    {"DelFlowById", "DELETE", "http://flow:9005/flow/flow/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelFlowById(h, "i1", nullptr);
     }},
    {"UpdateFlowById", "PATCH", "http://flow:9005/flow/flow/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateFlowById(h, "i1", d, nullptr);
     }},
    {"ReplaceFlowById", "PUT", "http://flow:9005/flow/flow/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceFlowById(h, "i1", d, nullptr);
     }},
    {"FindSystemVariableQuery", "GET",
     "http://core:9000/core/systemVariable?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The camel-case segment systemVariable must reach the server unchanged, so the URL is
       // compared with its case.
       return c.FindSystemVariableQuery(h, q, nullptr);
     }},
    {"FindSystemVariableById", "GET", "http://core:9000/core/systemVariable/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindSystemVariableById(h, "i1", nullptr);
     }},
    {"SaveSystemVariable", "POST", "http://core:9000/core/systemVariable",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveSystemVariable(h, d, nullptr);
     }},
    {"DelSystemVariableById", "DELETE", "http://core:9000/core/systemVariable/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelSystemVariableById(h, "i1", nullptr);
     }},
    {"UpdateSystemVariableById", "PATCH", "http://core:9000/core/systemVariable/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateSystemVariableById(h, "i1", d, nullptr);
     }},
    {"ReplaceSystemVariableById", "PUT", "http://core:9000/core/systemVariable/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceSystemVariableById(h, "i1", d, nullptr);
     }},
    {"FindMessageQuery", "GET", "http://core:9000/core/message?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindMessageQuery(h, q, nullptr);
     }},
    {"FindMessageById", "GET", "http://core:9000/core/message/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindMessageById(h, "i1", nullptr);
     }},
    {"SaveMessage", "POST", "http://core:9000/core/message",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveMessage(h, d, nullptr);
     }},
    {"DelMessageById", "DELETE", "http://core:9000/core/message/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelMessageById(h, "i1", nullptr);
     }},
    {"UpdateMessageById", "PATCH", "http://core:9000/core/message/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateMessageById(h, "i1", d, nullptr);
     }},
    {"ReplaceMessageById", "PUT", "http://core:9000/core/message/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // Last of the 60 family rows, ten families of six. The rows from here on stand for
       // operations that are listed one by one or declared outside the tables.
       return c.ReplaceMessageById(h, "i1", d, nullptr);
     }},
    {"SaveManyUser", "POST", "http://core:9000/core/user/many",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // many stands where an id would in the other user paths; it is a literal part of the
       // template, and the operation takes only data.
       return c.SaveManyUser(h, d, nullptr);
     }},
    {"FindGatewayByType", "GET", "http://gateway:9004/gateway/gateway/type/modbus",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The GET_ID shape with something other than an id: the argument is a gateway type, placed
       // after the literal segment type.
       return c.FindGatewayByType(h, "modbus", nullptr);
     }},
    {"FindNodeQuery", "GET", "http://core:9000/core/node?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // Nodes are not a family line because reading one by id uses core/node/_id/%s, while the
       // macro would give core/node/%s, the path that delete, update and replace use.
       return c.FindNodeQuery(h, q, nullptr);
     }},
    {"FindNodeById", "GET", "http://core:9000/core/node/_id/a1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindNodeById(h, "a1", nullptr);
     }},
    {"FindTagsById", "GET", "http://core:9000/core/node/tag/a1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindTagsById(h, "a1", nullptr);
     }},
    {"SaveNode", "POST", "http://core:9000/core/node",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveNode(h, d, nullptr);
     }},
    {"DelNodeById", "DELETE", "http://core:9000/core/node/a1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelNodeById(h, "a1", nullptr);
     }},
    {"UpdateNodeById", "PATCH", "http://core:9000/core/node/a1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateNodeById(h, "a1", d, nullptr);
     }},
    {"ReplaceNodeById", "PUT", "http://core:9000/core/node/a1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceNodeById(h, "a1", d, nullptr);
     }},
    {"FindSettingQuery", "GET", "http://core:9000/core/setting?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // Settings are listed singly because their update and replace take no id, which the family
       // macro would demand.
       return c.FindSettingQuery(h, q, nullptr);
     }},
    {"FindSettingById", "GET", "http://core:9000/core/setting/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindSettingById(h, "i1", nullptr);
     }},
    {"SaveSetting", "POST", "http://core:9000/core/setting",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveSetting(h, d, nullptr);
     }},
    {"DelSettingById", "DELETE", "http://core:9000/core/setting/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelSettingById(h, "i1", nullptr);
     }},
    {"UpdateSettingById", "PATCH", "http://core:9000/core/setting",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The name ends in ById but the shape is PATCH: only data is passed and the URL stops at
       // core/setting. The shape PATCH_ID would change the signature for callers.
       return c.UpdateSettingById(h, d, nullptr);
     }},
    {"ReplaceSettingById", "PUT", "http://core:9000/core/setting",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceSettingById(h, d, nullptr);
     }},
    {"FindWarnQuery", "GET",
     "http://warning:9003/warning/warning?archive=false&query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // Warn operations carry a bool archive, sent as true or false. QUERY_A puts it first in the
       // call; in the URL archive precedes query because parameters are ordered by name.
       return c.FindWarnQuery(h, false, q, nullptr);
     }},
    {"FindWarnById", "GET", "http://warning:9003/warning/warning/i1?archive=true",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // Here archive follows the id. The six Warn rows use true and false alike, so a value fixed
       // in the implementation would fail some of them.
       return c.FindWarnById(h, "i1", true, nullptr);
     }},
    {"SaveWarn", "POST", "http://warning:9003/warning/warning?archive=false",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // POST_A has archive after the data, and the flag shows up in the URL even though the
       // request has a body.
       return c.SaveWarn(h, d, false, nullptr);
     }},
    {"DelWarnById", "DELETE", "http://warning:9003/warning/warning/i1?archive=true",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelWarnById(h, "i1", true, nullptr);
     }},
    {"UpdateWarnById", "PATCH", "http://warning:9003/warning/warning/i1?archive=false",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // Here archive sits between the id and the data. Its position changes with the shape, so
       // check the shapes in operations.h before adding a call.
       return c.UpdateWarnById(h, "i1", false, d, nullptr);
     }},
    {"ReplaceWarnById", "PUT", "http://warning:9003/warning/warning/i1?archive=true",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceWarnById(h, "i1", true, d, nullptr);
     }},
    {"FindDepartmentQuery", "GET", "http://core:9000/core/department?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindDepartmentQuery(h, q, nullptr);
     }},
    {"FindDepartmentById", "GET", "http://core:9000/core/department/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindDepartmentById(h, "i1", nullptr);
     }},
    {"FindFlowTaskQuery", "GET", "http://flow:9005/flow/flowTask?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindFlowTaskQuery(h, q, nullptr);
     }},
    {"FindFlowTaskById", "GET", "http://flow:9005/flow/flowTask/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // Not in the tables of operations.h: it returns the HTTP status beside the error, and the
       // row keeps only the error. The status has its own test below.
       return c.FindFlowTaskById(h, "i1", nullptr).second;
     }},
    {"SaveFlowTask", "POST", "http://flow:9005/flow/flowTask",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // SaveFlowTask and the three rows after it come from the tables again, listed singly since
       // the family macro would also declare FindFlowTaskById with another return type.
       return c.SaveFlowTask(h, d, nullptr);
     }},
    {"DelFlowTaskById", "DELETE", "http://flow:9005/flow/flowTask/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelFlowTaskById(h, "i1", nullptr);
     }},
    {"UpdateFlowTaskById", "PATCH", "http://flow:9005/flow/flowTask/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateFlowTaskById(h, "i1", d, nullptr);
     }},
    {"ReplaceFlowTaskById", "PUT", "http://flow:9005/flow/flowTask/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceFlowTaskById(h, "i1", d, nullptr);
     }},
    {"FindRuleQuery", "GET", "http://warning:9003/warning/rule?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindRuleQuery(h, q, nullptr);
     }},
    {"FindExtQuery", "GET", "http://ext:9001/ext/ext/t1?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The T_ shapes take a table name first: "t1" fills the %s of "ext/ext/%s" and the query
       // goes into its parameter.
       return c.FindExtQuery(h, "t1", q, nullptr);
     }},
    {"FindExtById", "GET", "http://ext:9001/ext/ext/t1/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // Two identifiers fill the two %s in argument order, table then id. The distinct values t1
       // and i1 make a swap visible as i1/t1.
       return c.FindExtById(h, "t1", "i1", nullptr);
     }},
    {"SaveExt", "POST", "http://ext:9001/ext/ext/t1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.SaveExt(h, "t1", d, nullptr);
     }},
    {"SaveManyExt", "POST", "http://ext:9001/ext/ext/t1/many",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // many comes after the table name here, but before it in the bulk update and delete paths:
       // t1/many against many/t1.
       return c.SaveManyExt(h, "t1", d, nullptr);
     }},
    {"UpdateExtById", "PATCH", "http://ext:9001/ext/ext/t1/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateExtById(h, "t1", "i1", d, nullptr);
     }},
    {"ReplaceExtById", "PUT", "http://ext:9001/ext/ext/t1/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.ReplaceExtById(h, "t1", "i1", d, nullptr);
     }},
    {"DelExtById", "DELETE", "http://ext:9001/ext/ext/t1/i1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelExtById(h, "t1", "i1", nullptr);
     }},
    {"DelExtAll", "DELETE", "http://ext:9001/ext/ext/t1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelExtAll(h, "t1", nullptr);
     }},
    {"DelExtAll(number)", "DELETE", "http://ext:9001/ext/ext/12",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The T_ shapes fix the table name as a std::string; DelExtAll also takes the number 12 and
       // writes its decimal digits into the path.
       return c.DelExtAll(h, 12, nullptr);
     }},
    {"UpdateManyExt", "PATCH", "http://ext:9001/ext/ext/many/t1?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.UpdateManyExt(h, "t1", q, d, nullptr);
     }},
    {"UpdateExts", "PATCH", "http://ext:9001/ext/ext/many/t1?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // Sends the same request as UpdateManyExt, but returns the count header beside the error.
       // The server here sends no such header, which counts as 0 without an error.
       return c.UpdateExts(h, "t1", q, d, nullptr).second;
     }},
    {"DelManyExt", "DELETE", "http://ext:9001/ext/ext/many/t1?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelManyExt(h, "t1", q, nullptr);
     }},
    {"DelExts", "DELETE", "http://ext:9001/ext/ext/many/t1?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.DelExts(h, "t1", q, nullptr).second;
     }},
    {"GetLatest", "GET", "http://core:9000/core/data/latest?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // GetLatest and PostLatest share a path: the GET form carries the query in the URL, the
       // POST form carries data and leaves the URL bare.
       return c.GetLatest(h, q, nullptr);
     }},
    {"PostLatest", "POST", "http://core:9000/core/data/latest",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.PostLatest(h, d, nullptr);
     }},
    {"GetQuery", "GET", "http://core:9000/core/data/query?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.GetQuery(h, q, nullptr);
     }},
    {"PostQuery", "POST", "http://core:9000/core/data/query",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.PostQuery(h, d, nullptr);
     }},
    {"FindDeviceOnlineStatus", "GET", "http://core:9000/core/status/stats?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.FindDeviceOnlineStatus(h, q, nullptr);
     }},
    {"ChangeCommand", "POST", "http://driver:9006/driver/driver/abc/command",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The id sits in the middle of the template "driver/driver/%s/command", so fixed text
       // follows the filled-in part.
       return c.ChangeCommand(h, "abc", d, nullptr);
     }},
    {"BatchCommand", "POST", "http://driver:9006/driver/driver/batchRun",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       return c.BatchCommand(h, d, nullptr);
     }},
    {"DriverConfig", "GET", "http://driver:9006/driver/driver/d1/s1/config",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // Not in the operations tables: two identifiers fill the path and the reply comes back as a
       // Result, so the row takes its error().
       return c.DriverConfig(h, "d1", "s1").error();
     }},
    {"FindProjectQuery", "GET", "http://spm:9007/spm/project?query=%7B%22a%22%3A1%7D",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // Takes a timeout before the query and uses the token stored under baseToken, which the
       // test sets first; without that token no request is sent and the count check fails.
       return c.FindProjectQuery(h, std::chrono::seconds(5), q, nullptr).second;
     }},
    {"FindProjectSetting", "GET", "http://spm:9007/spm/setting",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)h;
       (void)q;
       (void)d;
       // Takes no headers, so h is unused as well, and the row still expects one request.
       return c.FindProjectSetting(nullptr);
     }},
    {"DataSourceProxy", "POST", "http://data-source:9008/ds/p/op1",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The id "op1" ends the path after ds/p. Success gives a whole response, of which the row
       // keeps only the error.
       return c.DataSourceProxy(h, "op1", d).error();
     }},
    {"GetMediaFileByURL", "GET", "http://core:9000/core/files/a.txt",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The caller's path is used as it stands, with no mediaLibrary prefix; GetMediaFile is the
       // call that adds one.
       return c.GetMediaFileByURL(h, "/core/files/a.txt").error();
     }},
    {"GetAllMediaFilesInDirectory", "GET", "http://core:9000/core/mediaLibrary?catalog=pics",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The blanks around pics are trimmed before encoding; otherwise the URL would hold
       // catalog=+pics+.
       return c.GetAllMediaFilesInDirectory(h, " pics ").error();
     }},
    {"DeleteMediaFile", "DELETE",
     "http://core:9000/core/mediaLibrary?completeDelete=true&path=%2Fa+b.png",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // completeDelete precedes path by name order, whatever order the code lists them in. In a
       // query a slash becomes %2F and a space becomes +; in a path the space would be %20.
       return c.DeleteMediaFile(h, "/a b.png", true);
     }},
    {"UploadMediaFile", "POST", "http://core:9000/core/mediaLibrary/upload?action=add&catalog=",
     [](client& c, Header& h, const Query& q, const Data& d) {
       (void)q;
       (void)d;
       // The empty catalog is still sent as catalog=, unlike in the listing, which drops a blank
       // one.
       return UploadEmpty(c, h);
     }},
};

// Runs the rows of kOps one at a time against the same client and compares method and absolute
// URL. The loop knows only what the table holds, so a new operation is covered once it has a row
// there.
TEST_F(ApiFixture, EveryOperationReachesItsServicePathAndQuery) {
  // Every request goes through the capture server, for this test alone.
  test_support::ScopedEnv env{{"http_proxy", "http://" + srv->host()},
                              {"no_proxy", std::nullopt},
                              {"NO_PROXY", std::nullopt}};
  // For FindProjectQuery, which looks up this token and not a project's; the rows with an empty
  // Header rely on the token of the default project.
  SetToken("baseToken", "Bearer", testing::kFar, "base");
  // The body must fit what the operation decodes: a listing needs an array, an upload needs a url
  // key, and for the remaining rows an empty object is enough.
  srv->SetHandler([](const Captured& c) {
    const char* body = "{}";
    // The method is tested too because DeleteMediaFile uses the same path and decodes an object.
    // ends_with matches the tail of the path, whatever the proxy form puts in front.
    if (c.method == "GET" && c.path.ends_with("/core/mediaLibrary")) body = "[]";
    if (c.path.ends_with("/upload")) body = R"({"url":"u"})";
    return Reply{200, {{"Content-Type", "application/json"}}, body};
  });
  auto direct = NewRecord("", 5);
  std::map<std::string, int> query{{"a", 1}};
  for (const auto& op : kOps) {
    SCOPED_TRACE(op.name);
    // Drops the requests of the row before, so the count below is for this row alone; the handler
    // stays in force.
    srv->Clear();
    // Fresh per row, because operations write values such as the token and the defaults into the
    // map they are given.
    Header h;
    auto err = op.call(*direct, h, query, Item{"1", "x"});
    EXPECT_FALSE(err) << err.Message();
    auto reqs = srv->requests();
    // Exactly one: a retry, a redirect or a call that failed before sending would show here. It is
    // an ASSERT because reqs[0] is read next.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, op.method);
    // A client talking to an HTTP proxy sends the absolute URL as the request target, so host and
    // port can be compared here.
    EXPECT_EQ(reqs[0].target, op.url);
  }
}

TEST_F(ApiFixture, QueryEncodingFailsBeforeTokenOrRequest) {
  // No token for this project: an encoding failure must come first anyway.
  Header h{{"x-request-project", "nobody"}};
  std::map<std::string, double> bad{{"v", std::nan("")}};
  EXPECT_EQ(api->FindModelQuery(h, bad, nullptr).Message(), "unsupported value: NaN");
  EXPECT_EQ(api->GetLatest(h, bad, nullptr).Message(), "unsupported value: NaN");
  // This operation returns a status too; 400 is reported although no server was asked.
  EXPECT_EQ(api->FindProjectQuery(h, {}, bad, nullptr).first, 400);
  EXPECT_TRUE(srv->requests().empty());
}

TEST_F(ApiFixture, SearchQueryIsSortedJSONInOneParameter) {
  // The keys are listed as withCount, project, filter; the map sorts them, so the URL starts with
  // filter.
  std::map<std::string, util::json::Value> q{
      {"withCount", true}, {"project", {{"name", 1}}}, {"filter", {{"name", "a b&<"}}}};
  std::vector<Item> out;
  srv->Answer(Reply{200, {{"Content-Type", "application/json"}}, R"([{"id":"1"},{"id":"2"}])"});
  Header h;
  ASSERT_FALSE(api->FindModelQuery(h, q, &out));
  EXPECT_EQ(srv->last().target,
            "/core/model?query=%7B%22filter%22%3A%7B%22name%22%3A%22a+b%5Cu0026%5Cu003c%22%7D%2C"
            "%22project%22%3A%7B%22name%22%3A1%7D%2C%22withCount%22%3Atrue%7D");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Id, "2");
}

TEST_F(ApiFixture, CountHeaderOfManyUpdatesAndDeletes) {
  // The header is an optional sign, then decimal digits; anything else is refused with the
  // header's text in the message, although the service has made the change.
  struct Case {
    // Empty means the reply has no count header at all, which reads as 0 without an error.
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t count;
    std::string err;
  };
  // Both int64 limits are accepted and one step past either is refused as out of range. The
  // negative limit has no positive counterpart, so parsing the digits as int64 first and negating
  // afterwards would lose it. The rows with two signs guard against a parser that takes off one
  // sign and lets the number routine accept another.
  const Case cases[] = {
      {{{"count", "3"}}, 3, ""},
      {{}, 0, ""},
      {{{"Count", ""}}, 0, ""},
      {{{"count", "-7"}}, -7, ""},
      {{{"count", "+5"}}, 5, ""},
      {{{"count", "007"}}, 7, ""},
      {{{"count", "-0"}}, 0, ""},
      {{{"count", "9223372036854775807"}}, 9223372036854775807, ""},
      {{{"count", "-9223372036854775808"}}, INT64_MIN, ""},
      {{{"count", "x"}}, 0, "count header \"x\": invalid syntax"},
      {{{"count", "+-5"}}, 0, "count header \"+-5\": invalid syntax"},
      {{{"count", "-+5"}}, 0, "count header \"-+5\": invalid syntax"},
      {{{"count", "++5"}}, 0, "count header \"++5\": invalid syntax"},
      {{{"count", "--5"}}, 0, "count header \"--5\": invalid syntax"},
      {{{"count", "+"}}, 0, "count header \"+\": invalid syntax"},
      {{{"count", "-"}}, 0, "count header \"-\": invalid syntax"},
      {{{"count", "5x"}}, 0, "count header \"5x\": invalid syntax"},
      {{{"count", "1e3"}}, 0, "count header \"1e3\": invalid syntax"},
      {{{"count", "0x10"}}, 0, "count header \"0x10\": invalid syntax"},
      {{{"count", "1 2"}}, 0, "count header \"1 2\": invalid syntax"},
      {{{"count", "9223372036854775808"}},
       0,
       "count header \"9223372036854775808\": value out of range"},
      {{{"count", "-9223372036854775809"}},
       0,
       "count header \"-9223372036854775809\": value out of range"},
      {{{"count", "+99999999999999999999"}},
       0,
       "count header \"+99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    const std::string name = c.headers.empty() ? "(none)" : c.headers[0].second;
    srv->Answer(Reply{200, c.headers, ""});
    Header h;
    // The update and the delete must treat the header alike, so a case goes through both. A header
    // that cannot be read gives an error and a count of 0 although the status is 200.
    auto [n, err] = api->DelExts(h, "t1", std::map<std::string, int>{}, nullptr);
    EXPECT_EQ(n, c.count) << name;
    EXPECT_EQ(err.Message(), c.err) << name;
    auto [m, err2] = api->UpdateExts(h, "t1", std::map<std::string, int>{}, "{}", nullptr);
    EXPECT_EQ(m, c.count) << name;
    EXPECT_EQ(err2.Message(), c.err) << name;
  }
  // A refused status wins over the header: count is 3, yet the result is 0 and the message is the
  // trimmed body.
  srv->Answer(Reply{404, {{"count", "3"}}, " gone "});
  Header h;
  auto [n, err] = api->DelExts(h, "t1", std::map<std::string, int>{}, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.Message(), "gone");
}

TEST_F(ApiFixture, FindFlowTaskByIdReportsTheStatus) {
  srv->Answer(Reply{404, {}, " no task\n"});
  Header h;
  // The status comes back even beside an error, so a caller can tell 404 from other failures.
  auto [status, err] = api->FindFlowTaskById(h, "t", nullptr);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(err.Message(), "no task");

  srv->Answer(Reply{202, {}, ""});
  // 202 passes without an error, unlike in the download, upload and delete of media files, which
  // accept 200 alone.
  std::tie(status, err) = api->FindFlowTaskById(h, "t", nullptr);
  EXPECT_EQ(status, 202);
  EXPECT_FALSE(err);

  srv->Clear();
  Header nobody{{"x-request-project", "nobody"}};
  std::tie(status, err) = api->FindFlowTaskById(nobody, "t", nullptr);
  // No request was sent; 400 is what the caller gets when the token lookup fails. The lookup's own
  // error stays recognizable through Is.
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(err.Is(redisdb::Nil));
  EXPECT_TRUE(srv->requests().empty());
}

TEST_F(ApiFixture, DriverConfigReturnsRawBytesOn200Only) {
  // Labelled as JSON but not JSON: the call succeeds because the bytes are returned without
  // decoding.
  srv->Answer(Reply{200, {{"Content-Type", "application/json"}}, "not json at all"});
  Header h{{"Content-Type", "text/plain"}};
  auto body = api->DriverConfig(h, "d1", "s1");
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, "not json at all");
  // The client's defaults replace the caller's.
  EXPECT_EQ(srv->last().Header("Content-Type"), "application/json");
  EXPECT_EQ(h["Content-Type"], "application/json");

  // 204 is an error here, with the status prefix in the message, as for media uploads and deletes.
  srv->Answer(Reply{204, {}, ""});
  body = api->DriverConfig(h, "d1", "s1");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), "请求状态:204,响应:");
}

TEST_F(ApiFixture, FindProjectQueryUsesTheBaseToken) {
  // Filled beforehand to show that the call leaves it alone when no base token is stored: it then
  // returns 200 with no error and sends nothing.
  Item out{"keep", ""};
  Header h{{"x-request-project", "p"}};
  auto [status, err] =
      api->FindProjectQuery(h, std::chrono::seconds(5), std::map<std::string, int>{}, &out);
  // So a 200 from this function does not prove that a server answered.
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(err);
  EXPECT_EQ(out.Id, "keep");
  EXPECT_TRUE(srv->requests().empty());

  SetToken("baseToken", "Base", testing::kFar, "bt");
  srv->Answer(testing::ItemReply());
  // A timeout of 0 does not fail at once; the request is sent and answered.
  std::tie(status, err) =
      api->FindProjectQuery(h, std::chrono::milliseconds(0), std::map<std::string, int>{}, &out);
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(err);
  EXPECT_EQ(out.Id, "7");
  Captured c = srv->last();
  // The type word comes from the stored token, and the header's project "p" plays no part in
  // picking it.
  EXPECT_EQ(c.Header("Authorization"), "Base bt");
  EXPECT_FALSE(c.HasHeader("Request-Type"));

  // 201 is treated as a failure, but the status and the trimmed body still reach the caller.
  srv->Answer(Reply{201, {}, " made \n"});
  std::tie(status, err) =
      api->FindProjectQuery(h, std::chrono::seconds(5), std::map<std::string, int>{}, nullptr);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(err.Message(), "made");
}

TEST_F(ApiFixture, FindProjectSettingSendsNoHeaders) {
  srv->Answer(testing::ItemReply());
  Item out;
  ASSERT_FALSE(api->FindProjectSetting(&out));
  EXPECT_EQ(out.Name, "seven");
  Captured c = srv->last();
  // The call has no Header argument, and none of these usual headers may be added in its place.
  for (const char* name : {"Authorization", "X-Request-Project", "Content-Type", "Request-Type"}) {
    EXPECT_FALSE(c.HasHeader(name)) << name;
  }
  srv->Answer(Reply{500, {}, "down"});
  EXPECT_EQ(api->FindProjectSetting(&out).Message(), "down");
}

TEST_F(ApiFixture, DataSourceProxyAcceptsBelow400) {
  // 206 is not 200, yet the call succeeds, and the status, body and headers come back for the
  // caller to judge.
  srv->Answer(Reply{206, {{"X-Part", "1"}}, "partial"});
  Header h;
  auto resp = api->DataSourceProxy(h, "op", std::map<std::string, int>{{"n", 1}});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 206);
  EXPECT_EQ(resp->Body, "partial");
  EXPECT_EQ(resp->Get("x-part"), "1");
  EXPECT_EQ(srv->last().body, R"({"n":1})");
  EXPECT_EQ(srv->last().Header("Authorization"), "Bearer tok");

  srv->Answer(Reply{404, {}, "\tmissing op "});
  // A null data argument still lets the request go out; the 404 makes the error, and its text is
  // the body without the tab and blank around it.
  resp = api->DataSourceProxy(h, "op", nullptr);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "missing op");
}

}  // namespace
}  // namespace service::api
