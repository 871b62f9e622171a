// The state store's entry points: each wires a CharacterStore to the
// request record's status, state database writer, game-server pages,
// console and timing log.
#include "State/StateStore.h"

#include <filesystem>

#include "Brelm/Api.h"
#include "Brelm/HttpLowlevel/Connection.h"
#include "Logging/TextLogWriters.h"
#include "State/CharacterStore.h"
#include "Util/FolderCheck.h"
#include "Util/Paths.h"

namespace tarnwick {
namespace {

// Answers from the request record it was built with. It keeps a reference, not a copy, as the two
// adapters below do, so the record must outlive it; withStore sees to that by building all three
// on its own stack.
class RefStatus final : public StatusSource {
 public:
  explicit RefStatus(const RefType& ref) : ref_(ref) {}
  ApiInfo currentStatus() const override { return getApiInfo(ref_); }

 private:
  const RefType& ref_;
};

class RefStateDb final : public StateDbQueue {
 public:
  explicit RefStateDb(const RefType& ref) : ref_(ref) {}
  void queue(DbAction action) const override { queueStateDbAction(ref_, std::move(action)); }

 private:
  const RefType& ref_;
};

class RefGamePages final : public GamePages {
 public:
  explicit RefGamePages(const RefType& ref) : ref_(ref) {}
  std::string get(const std::string& pathAndQuery) const override { return rawGetPageText(pathAndQuery, ref_); }
  std::string post(const std::string& path, const Params& fields) const override {
    return rawPostPage(path, fields, ref_);
  }

 private:
  const RefType& ref_;
};

// StoreParts::fileProblem for the state folder of the settings.
std::optional<std::string> stateFileProblem(const Settings& settings, const std::string& fileName, bool opened) {
  // The file name is appended to this text with no separator between, so the folder text has to
  // end in one.
  const std::string folder = absoluteDirectory(directory_path_text(settings, "state"));
  // A folder problem wins over a missing file: with an unusable folder the file is not looked for
  // at all.
  if (std::optional<std::string> problem = unusableFolder(folder)) return problem;
  std::error_code error;
  // With opened false, a missing file is no problem. The error_code overload returns false on a
  // failed lookup instead of throwing, so such a failure is also reported as "no such file".
  if (opened && !std::filesystem::exists(folder + fileName, error)) return "no such file, at " + folder + fileName;
  return std::nullopt;
}

// Runs fn with the request's store.
template <class Fn>
decltype(auto) withStore(const RefType& ref, Fn&& fn) {
  // The adapters are declared before the store and so destroyed after it, which keeps them usable
  // for as long as the store exists.
  const RefStatus status(ref);
  const RefStateDb db(ref);
  const RefGamePages pages(ref);
  CharacterStore store(StoreParts{
      *refSessionData(ref), is_state_readable(ref), ref_session_id(ref), status, db, pages,
      ref.globalStuff->services.console, ref.globalStuff->workingDirectory,
      [&ref](std::string_view label, const std::function<void()>& action) { log_timed_action(ref, label, action); },
      ref.globalStuff->storageStatus.get(), networkOptionsFromSettings(ref.globalStuff->services.settings).timeout,
      [&settings = ref.globalStuff->services.settings](const std::string& fileName, bool opened) {
        return stateFileProblem(settings, fileName, opened);
      }});
  // The store ends with this return, so fn must hand back a value and not a reference into the
  // store: decltype(auto) would pass such a reference on unchanged.
  return fn(store);
}

}  // namespace

LoadedState loadState(const RefType& ref) {
  return withStore(ref, [](CharacterStore& store) { return store.loadState(); });
}

void storeLoadedState(const RefType& ref) {
  withStore(ref, [](CharacterStore& store) { store.storeLoadedState(); });
}

std::optional<std::string> getStateValue(const RefType& ref, const std::string& set, const std::string& name) {
  // Capturing by reference is enough, as withStore runs the lambda before it returns.
  return withStore(ref, [&](CharacterStore& store) { return store.getStateValue(set, name); });
}

void setStateValue(const RefType& ref, const std::string& set, const std::string& name, const std::string& value) {
  withStore(ref, [&](CharacterStore& store) { store.setStateValue(set, name, value); });
}

void resetFightState(const RefType& ref) {
  withStore(ref, [](CharacterStore& store) { store.resetFightState(); });
}

std::optional<std::string> loadSettingsFromServer(const RefType& ref) {
  return withStore(ref, [](CharacterStore& store) { return store.loadSettingsFromServer(); });
}

void storeSettingsOnServer(const RefType& ref, const std::string& reason) {
  withStore(ref, [&](CharacterStore& store) { store.storeSettingsOnServer(reason); });
}

}  // namespace tarnwick
