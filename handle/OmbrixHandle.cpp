// The C interface over Generators and setups: a thin shell that turns
// results and exceptions into codes and per-thread texts.
#include "ombrix_handle.h"

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "handle/Generator.h"
#include "handle/Ports.h"
#include "model/Parameters.h"
#include "model/SetupStore.h"
#include "model/ValueText.h"
#include "model/text/FileIo.h"

// The struct is opaque to C callers. A handle owns its Generator, and only ombrix_open creates
// one, always with a Generator. Every call that passes its null check may therefore use
// handle->generator directly, and ombrix_close ends the Generator with the handle.
struct ombrix_handle {
  std::unique_ptr<ombrix::handle::Generator> generator;
};

// Holds a Setup by value. Each function that returns one allocates it with new, and the caller
// hands it back through ombrix_setup_free.
struct ombrix_setup {
  ombrix::model::Setup value;
};

namespace {

using ombrix::handle::Generator;
using ombrix::handle::Result;
namespace model = ombrix::model;

#ifndef OMBRIX_VERSION
// This is the fallback when the build defines no version. ombrix_version returns the literal,
// which lives for the whole program.
#define OMBRIX_VERSION "0.0.0"
#endif

// The calling thread's last failure of the calls without a handle.
thread_local std::string threadError;
// Each thread has its own pair, so one thread's failure never overwrites another's text. Only
// FailWith writes them, and a successful call leaves the last failure in place. They mean
// something only after a call has returned a failure.
thread_local int threadCode = OMBRIX_OK;

// It returns `code`, so a caller can fail and return in one statement.
int FailWith(int code, std::string text) {
  threadError = std::move(text);
  threadCode = code;
  return code;
}

// Runs `body`, turning what it throws into `code` with the exception's text.
template <typename Body>
int Guard(int code, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // bad_alloc is caught before std::exception because it is one. In the other order its own
    // what() text would be reported instead. Exceptions not derived from std::exception are not
    // caught here.
    return FailWith(code, "Out of memory");
  } catch (const std::exception& e) {
    return FailWith(code, e.what());
  }
}

// The same for a call on a handle: what `body` throws becomes the handle's
// failure, so that ombrix_last_error tells it.
template <typename Body>
int GuardHandle(ombrix_handle* handle, Result result, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // Refuse records e.what() as the handle's failure and gives back a result, whose integer is
    // returned. `result` names the cause: kDevice for instrument calls and kFile for file reads.
    return static_cast<int>(handle->generator->Refuse(result, e.what()));
  }
}

// A null name and an unknown name both give -1, so each caller needs only one check.
int IndexOf(const char* name) {
  if (name == nullptr) return -1;
  const std::optional<int> index = model::FindParameter(name);
  return index ? *index : -1;
}

bool ValidIndex(int index) { return index >= 0 && index < model::kParameterCount; }

// A handle's results: the Generator keeps the failure's text.
int CodeOf(Result result) { return static_cast<int>(result); }

// A null name prints as empty quotes: No parameter named "".
std::string UnknownNameText(const char* name) {
  return std::string("No parameter named \"") + (name ? name : "") + "\"";
}

// An unknown name given with a handle is that handle's failure; without one,
// the thread's.
int UnknownName(ombrix_handle* handle, const char* name) {
  // The text goes to the handle so that ombrix_last_error tells it. The code is whatever Refuse
  // returns for kInvalid.
  if (handle != nullptr) return CodeOf(handle->generator->Refuse(Result::kInvalid, UnknownNameText(name)));
  return FailWith(OMBRIX_EINVAL, UnknownNameText(name));
}

std::string NameCheck(const char* name) {
  // Null is refused with the empty-name words before CheckSetupName, which needs a string. An
  // empty result from the check means the name is accepted.
  if (name == nullptr) return "A setup name must not be empty";
  return model::CheckSetupName(name);
}

}  // namespace

extern "C" {

const char* ombrix_version(void) { return OMBRIX_VERSION; }

const char* ombrix_error(void) { return threadError.c_str(); }

int ombrix_error_code(void) { return threadCode; }

// Any int is cast to Result. Codes outside the set, such as -11 or 1, read as "unknown error" in
// the tests.
const char* ombrix_strerror(int code) { return ombrix::handle::ResultText(static_cast<Result>(code)); }

// ---- Parameters ----------------------------------------------------------------

int ombrix_parameter_count(void) { return model::kParameterCount; }

// It returns the index, or OMBRIX_EINVAL with the thread's error set for a name that is null or
// unknown.
int ombrix_parameter_index(const char* name) {
  const int index = IndexOf(name);
  if (index < 0) return UnknownName(nullptr, name);
  return index;
}

const char* ombrix_parameter_name(int index) {
  // Table names are views of string literals, so they are terminated.
  return ValidIndex(index) ? model::ParameterAt(index).name.data() : nullptr;
}

// Each out pointer may be null to skip that field. An index out of range writes none of them; for
// example, 42 past the table gives "No parameter number 42".
int ombrix_parameter_info(int index, int* kind, double* min, double* max, double* def) {
  if (!ValidIndex(index)) return FailWith(OMBRIX_EINVAL, "No parameter number " + std::to_string(index));
  const model::Parameter& p = model::ParameterAt(index);
  if (kind) *kind = static_cast<int>(p.kind);
  if (min) *min = p.min;
  if (max) *max = p.max;
  if (def) *def = p.def;
  return OMBRIX_OK;
}

static const model::Choice* ChoiceAt(int index, int choice) {
  if (!ValidIndex(index)) return nullptr;
  // Choices depend only on the parameter's role, so every parameter of one role shares one list. A
  // choice outside 0 to count-1 gives null.
  const model::ChoiceList list = model::ChoicesOf(model::ParameterAt(index).role);
  return choice >= 0 && choice < list.count ? &list.items[choice] : nullptr;
}

const char* ombrix_choice_name(int index, int choice) {
  const model::Choice* c = ChoiceAt(index, choice);
  return c ? c->name.data() : nullptr;
}

const char* ombrix_choice_label(int index, int choice) {
  const model::Choice* c = ChoiceAt(index, choice);
  return c ? c->label.data() : nullptr;
}

int ombrix_parse_value(int index, const char* text, double* value) {
  if (!ValidIndex(index) || text == nullptr || value == nullptr) {
    return FailWith(OMBRIX_EINVAL, "ombrix_parse_value: no such parameter, or a null argument");
  }
  std::string error;
  // ParseValue's own complaint becomes the thread's text.
  if (!model::ParseValue(index, text, value, &error)) return FailWith(OMBRIX_EINVAL, error);
  return OMBRIX_OK;
}

const char* ombrix_format_value(int index, double value) {
  // This buffer belongs to the thread. The returned pointer stays valid until the same thread
  // calls ombrix_format_value again.
  thread_local std::string text;
  if (!ValidIndex(index)) return nullptr;
  text = model::FormatValue(index, value);
  return text.c_str();
}

// ---- Instruments -------------------------------------------------------------------

const char* ombrix_ports(void) {
  // Each line reads name, device and 1 or 0, separated by tabs. Guard's code is dropped here. A
  // failure while listing is told only through ombrix_error, and the text built so far is still
  // returned, never null.
  thread_local std::string text;
  text.clear();
  Guard(OMBRIX_EDEVICE, [&]() -> int {
    for (const ombrix::handle::PortInfo& port : ombrix::handle::ListPorts()) {
      text += port.name + "\t" + port.device + "\t" + (port.available ? "1" : "0") + "\n";
    }
    return OMBRIX_OK;
  });
  return text.c_str();
}

ombrix_handle* ombrix_open(const char* port) {
  if (port == nullptr) {
    FailWith(OMBRIX_EINVAL, "No port named");
    return nullptr;
  }
  try {
    std::string error;
    Result cause = Result::kOk;
    // On failure Open fills both `error` and `cause`, and the cause becomes the thread's code. The
    // tests show EPORTBUSY, ENODEV, ENOTSERIAL and EINVAL.
    std::unique_ptr<Generator> generator = Generator::Open(port, &error, &cause);
    if (!generator) {
      FailWith(CodeOf(cause), error);
      return nullptr;
    }
    return new ombrix_handle{std::move(generator)};
  } catch (const std::exception& e) {
    // Any std::exception, a failed allocation of the handle included, becomes OMBRIX_EDEVICE with
    // its text.
    FailWith(OMBRIX_EDEVICE, e.what());
    return nullptr;
  }
}

// Deleting null does nothing, so closing a null handle is allowed.
void ombrix_close(ombrix_handle* handle) { delete handle; }

const char* ombrix_last_error(ombrix_handle* handle) {
  // The Generator's text is copied into this thread's buffer, which stays valid until this thread
  // calls again. A null handle gives "No handle" and leaves the thread's error alone.
  thread_local std::string text;
  text = handle ? handle->generator->LastError() : std::string("No handle");
  return text.c_str();
}

int ombrix_info(ombrix_handle* handle, const char** text) {
  // `info` is thread-local. *text is set only on kOk and points into that buffer until the same
  // thread's next ombrix_info.
  thread_local std::string info;
  if (handle == nullptr || text == nullptr) return FailWith(OMBRIX_EINVAL, "ombrix_info: a null argument");
  return GuardHandle(handle, Result::kDevice, [&]() -> int {
    const Result result = handle->generator->Info(&info);
    if (result == Result::kOk) *text = info.c_str();
    return CodeOf(result);
  });
}

int ombrix_set(ombrix_handle* handle, const char* name, double value) {
  if (handle == nullptr) return FailWith(OMBRIX_EINVAL, "ombrix_set: no handle");
  const int index = IndexOf(name);
  // Checks run in order: no handle goes to the thread's error, an unknown name to the handle's
  // failure, and only then does Set run.
  if (index < 0) return UnknownName(handle, name);
  return GuardHandle(handle, Result::kDevice,
                     [&]() -> int { return CodeOf(handle->generator->Set(index, value)); });
}

int ombrix_set_text(ombrix_handle* handle, const char* name, const char* text) {
  if (handle == nullptr || text == nullptr)
    return FailWith(OMBRIX_EINVAL, "ombrix_set_text: a null argument");
  const int index = IndexOf(name);
  if (index < 0) return UnknownName(handle, name);
  return GuardHandle(handle, Result::kDevice,
                     [&]() -> int { return CodeOf(handle->generator->SetText(index, text)); });
}

int ombrix_get(ombrix_handle* handle, const char* name, double* value) {
  if (handle == nullptr || value == nullptr) return FailWith(OMBRIX_EINVAL, "ombrix_get: a null argument");
  const int index = IndexOf(name);
  if (index < 0) return UnknownName(handle, name);
  return GuardHandle(handle, Result::kDevice,
                     [&]() -> int { return CodeOf(handle->generator->Get(index, value)); });
}

int ombrix_apply(ombrix_handle* handle, const ombrix_setup* setup) {
  if (handle == nullptr || setup == nullptr) return FailWith(OMBRIX_EINVAL, "ombrix_apply: a null argument");
  return GuardHandle(handle, Result::kDevice,
                     [&]() -> int { return CodeOf(handle->generator->Apply(setup->value)); });
}

int ombrix_apply_file(ombrix_handle* handle, const char* path) {
  if (handle == nullptr || path == nullptr)
    return FailWith(OMBRIX_EINVAL, "ombrix_apply_file: a null argument");
  model::SetupPatch patch;
  // This is the first phase. The file is read and parsed under kFile, so whatever the reader
  // throws becomes OMBRIX_EFILE and nothing reaches the instrument.
  const int loaded = GuardHandle(handle, Result::kFile, [&]() -> int {
    patch = model::LoadSetupPatch(path);
    return OMBRIX_OK;
  });
  if (loaded != OMBRIX_OK) return loaded;
  // The second phase applies the patch only once the whole file has loaded.
  return GuardHandle(handle, Result::kDevice,
                     [&]() -> int { return CodeOf(handle->generator->ApplyPatch(patch)); });
}

ombrix_setup* ombrix_sent_setup(ombrix_handle* handle) {
  if (handle == nullptr) return nullptr;
  // With nothrow, a failed allocation returns null, just like a null handle, and no error text is
  // set.
  return new (std::nothrow) ombrix_setup{handle->generator->Kept()};
}

int ombrix_read_setup(ombrix_handle* handle, ombrix_setup** out) {
  if (handle == nullptr || out == nullptr)
    return FailWith(OMBRIX_EINVAL, "ombrix_read_setup: a null argument");
  return GuardHandle(handle, Result::kDevice, [&]() -> int {
    model::Setup setup;
    const Result result = handle->generator->SetupInForce(&setup);
    // *out is written only on kOk; otherwise it keeps whatever the caller put there.
    if (result == Result::kOk) *out = new ombrix_setup{setup};
    return CodeOf(result);
  });
}

int ombrix_load_fpga(ombrix_handle* handle, const void* data, size_t length, ombrix_progress progress,
                     void* context) {
  // Null data is accepted only with length zero.
  if (handle == nullptr || (data == nullptr && length > 0)) {
    return FailWith(OMBRIX_EINVAL, "ombrix_load_fpga: a null argument");
  }
  return GuardHandle(handle, Result::kDevice, [&]() -> int {
    std::function<void(double)> report;
    // The C callback and its context are captured by value. With no callback, `report` stays empty
    // and goes to LoadFpgaSafe as it is.
    if (progress != nullptr) report = [progress, context](double fraction) { progress(fraction, context); };
    return CodeOf(handle->generator->LoadFpgaSafe(data, length, report));
  });
}

int ombrix_load_fpga_file(ombrix_handle* handle, const char* path, ombrix_progress progress, void* context) {
  if (handle == nullptr || path == nullptr) {
    return FailWith(OMBRIX_EINVAL, "ombrix_load_fpga_file: a null argument");
  }
  std::string image;
  const int read = GuardHandle(handle, Result::kFile, [&]() -> int {
    // The whole image is read into memory before any byte goes out. A missing file becomes the
    // handle's kFile failure, with the path in the text.
    if (!ombrix::model::text::ReadWholeFile(path, &image)) {
      return CodeOf(handle->generator->Refuse(
          Result::kFile, std::string("Cannot open file ") + path + ": No such file or directory"));
    }
    return OMBRIX_OK;
  });
  if (read != OMBRIX_OK) return read;
  // `image` is local here, so it outlives the nested call, which runs under its own guard.
  return ombrix_load_fpga(handle, image.data(), image.size(), progress, context);
}

// ---- Setups ---------------------------------------------------------------------------

// model::Setup starts as the safe setup.
ombrix_setup* ombrix_setup_new(void) { return new (std::nothrow) ombrix_setup{}; }

ombrix_setup* ombrix_setup_copy(const ombrix_setup* setup) {
  // A null source gives null.
  return setup ? new (std::nothrow) ombrix_setup{setup->value} : nullptr;
}

void ombrix_setup_free(ombrix_setup* setup) { delete setup; }

ombrix_setup* ombrix_setup_load(const char* path) {
  if (path == nullptr) {
    FailWith(OMBRIX_EINVAL, "ombrix_setup_load: no path");
    return nullptr;
  }
  ombrix_setup* setup = nullptr;
  Guard(OMBRIX_EFILE, [&]() -> int {
    // Whatever LoadSetupFile throws becomes OMBRIX_EFILE through Guard, and the result stays null.
    setup = new ombrix_setup{model::LoadSetupFile(path)};
    return OMBRIX_OK;
  });
  return setup;
}

int ombrix_setup_save(const ombrix_setup* setup, const char* path) {
  if (setup == nullptr || path == nullptr)
    return FailWith(OMBRIX_EINVAL, "ombrix_setup_save: a null argument");
  // A file the strict reader would refuse is not written.
  std::string complaint = model::Validate(setup->value);
  // Validation runs before anything is written, and the complaint gains ": not saved".
  if (!complaint.empty()) return FailWith(OMBRIX_ERANGE, complaint + ": not saved");
  return Guard(OMBRIX_EFILE, [&]() -> int {
    model::SaveSetupFile(path, setup->value);
    return OMBRIX_OK;
  });
}

int ombrix_setup_get(const ombrix_setup* setup, const char* name, double* value) {
  if (setup == nullptr || value == nullptr)
    return FailWith(OMBRIX_EINVAL, "ombrix_setup_get: a null argument");
  const int index = IndexOf(name);
  // Only the name is checked; the stored value is handed back as it is.
  if (index < 0) return UnknownName(nullptr, name);
  *value = setup->value[index];
  return OMBRIX_OK;
}

int ombrix_setup_set(ombrix_setup* setup, const char* name, double value) {
  if (setup == nullptr) return FailWith(OMBRIX_EINVAL, "ombrix_setup_set: no setup");
  const int index = IndexOf(name);
  if (index < 0) return UnknownName(nullptr, name);
  std::string complaint = model::CheckValue(index, value);
  // A rejected value leaves the setup unchanged. For example, durationA=0.001 gives "durationA:
  // 0.001 us is below 0.01 us".
  if (!complaint.empty()) return FailWith(OMBRIX_ERANGE, complaint);
  setup->value[index] = value;
  return OMBRIX_OK;
}

int ombrix_setup_validate(const ombrix_setup* setup) {
  if (setup == nullptr) return FailWith(OMBRIX_EINVAL, "ombrix_setup_validate: no setup");
  std::string complaint = model::Validate(setup->value);
  if (!complaint.empty()) return FailWith(OMBRIX_ERANGE, complaint);
  return OMBRIX_OK;
}

// ---- Named setups -----------------------------------------------------------------------

int ombrix_store_save(const char* name, const ombrix_setup* setup) {
  // The name is checked before the setup, so a bad name is told even when the setup is null.
  const std::string why = NameCheck(name);
  if (!why.empty()) return FailWith(OMBRIX_EINVAL, why);
  if (setup == nullptr) return FailWith(OMBRIX_EINVAL, "ombrix_store_save: no setup");
  std::string complaint = model::Validate(setup->value);
  if (!complaint.empty()) return FailWith(OMBRIX_ERANGE, complaint + ": not saved");
  return Guard(OMBRIX_EFILE, [&]() -> int {
    model::SetupStore::Default().Save(name, setup->value);
    return OMBRIX_OK;
  });
}

ombrix_setup* ombrix_store_load(const char* name) {
  const std::string why = NameCheck(name);
  if (!why.empty()) {
    FailWith(OMBRIX_EINVAL, why);
    return nullptr;
  }
  ombrix_setup* setup = nullptr;
  Guard(OMBRIX_EFILE, [&]() -> int {
    // A name not in the store throws, as in "No setup named night-run", and the result stays null.
    setup = new ombrix_setup{model::SetupStore::Default().Recall(name)};
    return OMBRIX_OK;
  });
  return setup;
}

int ombrix_store_delete(const char* name) {
  const std::string why = NameCheck(name);
  if (!why.empty()) return FailWith(OMBRIX_EINVAL, why);
  return Guard(OMBRIX_EFILE, [&]() -> int {
    model::SetupStore::Default().Delete(name);
    return OMBRIX_OK;
  });
}

const char* ombrix_store_names(void) {
  thread_local std::string names;
  names.clear();
  const int code = Guard(OMBRIX_EFILE, [&]() -> int {
    // Each name ends in a newline, so an empty store gives "".
    for (const std::string& name : model::SetupStore::Default().Names()) names += name + "\n";
    return OMBRIX_OK;
  });
  // A folder that cannot be read is not an empty store.
  return code == OMBRIX_OK ? names.c_str() : nullptr;
}

}  // extern "C"
