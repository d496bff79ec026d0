// Argument lists of the operations, shared by the clients and by pipelines.
#pragma once

#include <string>
#include <vector>

#include "service/init/redisdb/client.h"

namespace service::init::redisdb::commands {

std::vector<std::string> WithKeys(const char* name, const std::vector<std::string>& keys);
std::vector<std::string> KeyFields(const char* name, const std::string& key,
                                   const std::vector<std::string>& fields);
std::vector<std::string> KeyPairs(const char* name, const std::string& key,
                                  const FieldValues& values);
// SET key value [EX s | PX ms | KEEPTTL]
std::vector<std::string> Set(const std::string& key, const std::string& value, Duration expiration);
// SETNX key value when expiration is 0, else SET key value <expiry> NX.
std::vector<std::string> SetNX(const std::string& key, const std::string& value,
                               Duration expiration);

// The error for a context that is already cancelled or past its deadline; empty otherwise.
util::Error ContextErr(const contextx::Context& ctx);

}  // namespace service::init::redisdb::commands

namespace service::init::redisdb::commands {

// The argument lists of a MULTI ... EXEC transaction around `cmds`.
std::vector<const std::vector<std::string>*> TxArgs(const std::vector<std::shared_ptr<Cmd>>& cmds);
// Hands the replies of a transaction ([MULTI, one per command, EXEC]) to the commands.
void ApplyTxReplies(const std::vector<std::shared_ptr<Cmd>>& cmds,
                    const std::vector<Reply>& replies);
// The first command error (Nil included), or empty.
util::Error FirstErr(const std::vector<std::shared_ptr<Cmd>>& cmds);

}  // namespace service::init::redisdb::commands
