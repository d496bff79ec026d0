/*
 * Holds the API description as a text template and fills it anew from a record each time it is
 * asked for. The address of SwaggerInfo is entered in a registry while the program's globals are
 * set up; ReadDoc looks a name up there and Fill writes the record's fields into the template.
 * Because the registry holds a pointer and not a copy, a change to SwaggerInfo shows in the next
 * document. The mutex covers the registry alone, so the record must not be changed while a
 * document is being filled.
 */
#include "internal/app/swagger/docs.h"

#include <map>
#include <mutex>

#include "internal/app/router/paths.h"
#include "service/util/json/json.h"

namespace app::swagger {

namespace {

// The "if .Host" section takes in the line break and indentation after the host line, so without a
// host no blank line stays behind. The path "/excel/quorv" is spelled out here and has to be kept
// equal to router::kExportPath by hand.
const char* kTemplate = R"({
    "schemes": {{ marshal .Schemes }},
    "swagger": "2.0",
    "info": {
        "description": "{{escape .Description}}",
        "title": "{{.Title}}",
        "contact": {
            "name": "Quorv 开发组",
            "email": "quorv-dev@example.com"
        },
        "version": "{{.Version}}"
    },
    {{if .Host}}"host": "{{.Host}}",
    {{end}}"basePath": "{{.BasePath}}",
    "paths": {
        "/excel/quorv": {
            "get": {
                "tags": [
                    "Quorv服务"
                ],
                "summary": "excel导出资产数据",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK"
                    },
                    "400": {
                        "description": "{code:400,message:数据错误}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "401": {
                        "description": "{code:401,message:未授权}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{code:500,message:服务器错误}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        }
    },
    "definitions": {
        "entity.ErrorResult": {
            "type": "object",
            "properties": {
                "code": {
                    "description": "错误码",
                    "type": "integer"
                },
                "message": {
                    "description": "错误信息",
                    "type": "string"
                }
            }
        }
    }
})";

// Escape adds no quotes of its own, so they are put on here: http and https give ["http","https"],
// and an empty list gives [].
std::string JSONArray(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    out += "\"" + service::util::json::Escape(v[i]) + "\"";
  }
  return out + "]";
}

// Fills the placeholders between the record's delimiters. Only the forms the template uses
// are known; any other placeholder is an error. "if .Field" ... "end" keeps the text between
// them only when the field is not empty (no nesting).
service::util::Result<std::string> Fill(const Info& info) {
  // Empty delimiters have to be replaced, since a search for an empty string matches at once at
  // any position. The choice yields a temporary string, whose life the reference extends to the
  // end of the function.
  const std::string& l = info.LeftDelim.empty() ? std::string("{{") : info.LeftDelim;
  const std::string& r = info.RightDelim.empty() ? std::string("}}") : info.RightDelim;
  // The keys are the whole action text after trimming, so "marshal .Schemes" needs exactly one
  // space inside. A bare .Description goes in unescaped; within a JSON string the escape form is
  // the one to use.
  const std::map<std::string, std::string> values{
      {"marshal .Schemes", JSONArray(info.Schemes)},
      {"escape .Description", service::util::json::Escape(info.Description)},
      {".Title", service::util::json::Escape(info.Title)},
      {".Version", service::util::json::Escape(info.Version)},
      {".Host", service::util::json::Escape(info.Host)},
      {".BasePath", service::util::json::Escape(info.BasePath)},
      {".Description", info.Description},
  };
  // The fields an "if" may name. Schemes is not among them, so "if .Schemes" ends as an unknown
  // action.
  const std::map<std::string, bool> present{
      {".Title", !info.Title.empty()},
      {".Version", !info.Version.empty()},
      {".Host", !info.Host.empty()},
      {".BasePath", !info.BasePath.empty()},
      {".Description", !info.Description.empty()},
  };
  const std::string& t = info.SwaggerTemplate;
  std::string out;
  // keep is false only between an "if" whose field is empty and its "end". For "a{{if
  // .Host}}[{{.Host}}]{{end}}b", host "h" gives "a[h]b" and an empty host gives "ab".
  bool in_if = false, keep = true;
  size_t pos = 0;
  while (true) {
    size_t open = t.find(l, pos);
    if (open == std::string::npos) break;
    size_t close = t.find(r, open + l.size());
    if (close == std::string::npos) return service::util::Error::New("swagger: unclosed action");
    // The text in front of an action still belongs to the state before it, so it must be written
    // before "if" or "end" changes keep.
    if (keep) out.append(t, pos, open - pos);
    std::string key = t.substr(open + l.size(), close - open - l.size());
    // Only spaces are trimmed. A blank action becomes an empty key, which no table holds, and so
    // ends as an unknown action.
    size_t b = key.find_first_not_of(' '), e = key.find_last_not_of(' ');
    key = b == std::string::npos ? "" : key.substr(b, e - b + 1);
    pos = close + r.size();
    if (key.starts_with("if ")) {
      if (in_if) return service::util::Error::New("swagger: nested if");
      auto cond = present.find(key.substr(3));
      if (cond == present.end()) return service::util::Error::New("swagger: unknown action " + key);
      in_if = true;
      keep = cond->second;
      continue;
    }
    if (key == "end") {
      if (!in_if) return service::util::Error::New("swagger: end without if");
      in_if = false;
      keep = true;
      continue;
    }
    // The lookup comes before keep is asked, so a misspelt field is reported even when its section
    // is left out.
    auto it = values.find(key);
    if (it == values.end()) return service::util::Error::New("swagger: unknown action " + key);
    if (keep) out += it->second;
  }
  // Past this check keep is true again, which is why the rest of the template can be added without
  // a condition.
  if (in_if) return service::util::Error::New("swagger: if without end");
  out.append(t, pos);
  return out;
}

std::mutex g_mu;
std::map<std::string, const Info*>& Registry() {
  static std::map<std::string, const Info*> r;
  return r;
}

// Registered at program start under its instance name.
const bool kRegistered = [] {
  std::lock_guard<std::mutex> lock(g_mu);
  // Only the address is taken: SwaggerInfo is defined further down and is not constructed yet when
  // this runs.
  Registry()["swagger"] = &SwaggerInfo;
  return true;
}();

}  // namespace

// InfoInstanceName must match the key used at registration, because the viewer asks ReadDoc for
// the document by this name.
Info SwaggerInfo{
    .Version = "",
    .Host = "",
    .BasePath = std::string(app::router::kBasePath),
    .Schemes = {"http", "https"},
    .Title = "Quorv服务",
    .Description = "Quorv服务接口文档",
    .InfoInstanceName = "swagger",
    .SwaggerTemplate = kTemplate,
    .LeftDelim = "{{",
    .RightDelim = "}}",
};

service::util::Result<std::string> ReadDoc(const std::string& name) {
  const Info* info = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    (void)kRegistered;
    auto it = Registry().find(name);
    if (it != Registry().end()) info = it->second;
  }
  if (info == nullptr) return service::util::Error::New("swagger: no document named " + name);
  // The lock is already released here; the pointer stays valid because the registered record is a
  // global.
  return Fill(*info);
}

}  // namespace app::swagger
