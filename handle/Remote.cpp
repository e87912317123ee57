/*
 * Opens a connection to a served instrument and turns each call into one SCPI message. Open parses
 * the resource name, connects over a socket or over VXI-11 according to the resource's kind, then
 * sends *CLS with *IDN? and checks the reply against the expected prefix before handing back the
 * Remote. Every call after that goes through Exchange, which appends the error query, reads one
 * reply line, splits it and reads the last reply as the error entry. Only when that entry's code
 * is 0 are the other replies returned, and their count must match the number of queries the
 * message held.
 */
#include "handle/Remote.h"

#include "handle/RemoteScpi.h"
#include "handle/Resource.h"
#include "model/Parameters.h"

namespace ombrix::handle {
namespace {

// What every reply to *IDN? of our server starts with.
constexpr std::string_view kIdentity = "Ombrix,Ombrix-5,";

}  // namespace

std::unique_ptr<Remote> Remote::Open(const std::string& name, Result* cause, std::string* error,
                                     std::chrono::milliseconds timeout) {
  Resource resource;
  if (!ParseResource(name, &resource, error)) {
    *cause = Result::kInvalid;
    return nullptr;
  }
  // Any resource that is not a socket goes over VXI-11. When no transport comes back, Open returns
  // with *cause and *error as the connect call left them.
  std::unique_ptr<Transport> transport = resource.kind == Resource::Kind::kSocket
                                             ? ConnectSocket(resource, timeout, cause, error)
                                             : ConnectVxi11(resource, timeout, cause, error);
  if (!transport) return nullptr;
  auto remote = std::make_unique<Remote>(name, std::move(transport));
  std::vector<std::string> identity;
  *cause = remote->Exchange("*CLS;*IDN?", 1, &identity, error);
  if (*cause != Result::kOk) {
    *error = name + ": " + *error;
    return nullptr;
  }
  // Exchange returned kOk for one query, so identity[0] exists. Comparing at position 0 over the
  // prefix's length tests for a prefix, so a reply shorter than the prefix also fails.
  if (identity[0].compare(0, kIdentity.size(), kIdentity) != 0) {
    *cause = Result::kNoDevice;
    *error = name + " serves no Ombrix-5 (it is \"" + identity[0].substr(0, 80) + "\")";
    return nullptr;
  }
  return remote;
}

Remote::Remote(std::string name, std::unique_ptr<Transport> transport)
    : name_(std::move(name)), transport_(std::move(transport)) {}

Result Remote::Exchange(const std::string& message, std::size_t queries, std::vector<std::string>* values,
                        std::string* error) {
  // The error query travels in the same message, so the reply line holds the message's replies
  // followed by the error entry. For one query that looks like "1.5000000E-06;0,\"No error\"".
  Result result = transport_->Send(message + ";:SYST:ERR?", error);
  std::string line;
  if (result == Result::kOk) result = transport_->Receive(&line, error);
  if (result != Result::kOk) return result;
  std::vector<std::string> replies = SplitReplies(line);
  int code = 0;
  std::string text;
  // SplitReplies returns at least one element, even for an empty line, so back() always has an
  // entry to read. That entry is the error query's reply because the query was appended last.
  if (!ParseErrorEntry(replies.back(), &code, &text)) {
    *error = "the server's reply is not understood: " + line.substr(0, 120);
    return Result::kDevice;
  }
  if (code != 0) {
    // One refusal may queue more than one entry: the next message starts
    // with an empty queue.
    std::string ignored;
    transport_->Send("*CLS", &ignored);
    *error = text;
    // The server's text becomes *error, and the number alone picks the Result; -222, for example,
    // gives kRange.
    return ResultOfScpiError(code);
  }
  replies.pop_back();
  // After the error entry is removed, the count must equal the queries asked. For a Set message,
  // which asks none, "0,\"No error\"" leaves zero replies.
  if (replies.size() != queries) {
    *error = "the server gave " + std::to_string(replies.size()) + " replies for " + std::to_string(queries);
    return Result::kDevice;
  }
  *values = std::move(replies);
  return Result::kOk;
}

Result Remote::Info(std::string* text, std::string* error) {
  std::vector<std::string> values;
  const Result result = Exchange("SYST:INFO?", 1, &values, error);
  if (result != Result::kOk) return result;
  std::string info;
  // The info reply is a quoted string, and Unquote turns each doubled quote inside it back into
  // one quote.
  if (!Unquote(values[0], &info)) {
    *error = "the server's instrument text is not a string: " + values[0].substr(0, 80);
    return Result::kDevice;
  }
  // The server reports an offline instrument as an empty string, so an empty string becomes
  // kNoReply rather than success.
  if (info.empty()) {
    *error = name_ + ": the server's instrument is not online";
    return Result::kNoReply;
  }
  *text = std::move(info);
  return Result::kOk;
}

Result Remote::Set(const std::vector<std::pair<int, double>>& values, std::string* error, std::size_t* done) {
  *done = 0;
  std::vector<std::string> none;
  for (const auto& [index, value] : values) {
    const Result result = Exchange(SetMessage(index, value), 0, &none, error);
    if (result != Result::kOk) return result;
    ++*done;
  }
  return Result::kOk;
}

Result Remote::Get(int index, double* value, std::string* error) {
  std::vector<std::string> values;
  const Result result = Exchange(QueryMessage(index), 1, &values, error);
  if (result != Result::kOk) return result;
  if (!ParseValueReply(index, values[0], value)) {
    *error = std::string(model::ParameterAt(index).name) +
             ": the server's reply is not understood: " + values[0].substr(0, 80);
    return Result::kDevice;
  }
  return Result::kOk;
}

Result Remote::GetAll(model::Setup* setup, std::string* error) {
  std::string message;
  // Every query is joined with ";:" into one message, so the line that comes back holds
  // kParameterCount values in parameter order, followed by the error entry.
  for (int i = 0; i < model::kParameterCount; ++i) message += (i > 0 ? ";:" : "") + QueryMessage(i);
  std::vector<std::string> values;
  const Result result = Exchange(message, model::kParameterCount, &values, error);
  if (result != Result::kOk) return result;
  // Values are collected in a local Setup, so *setup stays untouched when any reply fails to
  // parse.
  model::Setup read;
  for (int i = 0; i < model::kParameterCount; ++i) {
    double value = 0;
    if (!ParseValueReply(i, values[i], &value)) {
      *error = std::string(model::ParameterAt(i).name) +
               ": the server's reply is not understood: " + values[i].substr(0, 80);
      return Result::kDevice;
    }
    read[i] = value;
  }
  *setup = read;
  return Result::kOk;
}

}  // namespace ombrix::handle
