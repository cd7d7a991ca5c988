#include "shell/platform/recording-services.h"

#include <algorithm>

#include "base/json.h"

namespace tavrine::shell::platform {
namespace {

Json messageJson(const char* op, const MessageDialog& d) {
  return {{"op", op},       {"title", d.title},     {"message", d.message},
          {"kind", d.kind}, {"okLabel", d.okLabel}, {"cancelLabel", d.cancelLabel}};
}

Json fileJson(const char* op, const FileDialog& d) {
  Json filters = Json::array();
  for (const auto& f : d.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return {{"op", op},
          {"title", d.title},
          {"defaultPath", d.defaultPath},
          {"directory", d.directory},
          {"multiple", d.multiple},
          {"filters", filters}};
}

}  // namespace

RecordingFacilities::RecordingFacilities() : calls_(std::make_unique<Json>(Json::array())) {}
RecordingFacilities::~RecordingFacilities() = default;

void RecordingFacilities::install() {
  services().opener = this;
  services().dialogs = this;
  services().clipboard = this;
  services().window = this;
  services().folders = this;
}

void RecordingFacilities::queueAnswer(const Json& answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(answer);
}

Json RecordingFacilities::calls() const {
  std::lock_guard lock(mutex_);
  return *calls_;
}

void RecordingFacilities::clear() {
  std::lock_guard lock(mutex_);
  *calls_ = Json::array();
  answers_.clear();
}

void RecordingFacilities::setInstalledApplications(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  installed_ = std::move(names);
}

void RecordingFacilities::record(Json call) {
  std::lock_guard lock(mutex_);
  calls_->push_back(std::move(call));
}

Json RecordingFacilities::nextAnswer() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return nullptr;
  Json answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void RecordingFacilities::openFolder(const std::filesystem::path& folder) {
  record({{"op", "openFolder"}, {"path", folder.string()}});
}

void RecordingFacilities::openUrl(const std::string& url) {
  if (!isOpenableUrl(url)) throw OpenerError(true, "only mailto:, tel:, http: and https: URLs can be opened");
  record({{"op", "openUrl"}, {"url", url}});
}

void RecordingFacilities::revealItem(const std::filesystem::path& item) {
  record({{"op", "revealItem"}, {"path", item.string()}});
}

void RecordingFacilities::openFolderWith(const std::string& application, const std::filesystem::path& folder) {
  record({{"op", "openFolderWith"}, {"application", application}, {"path", folder.string()}});
  std::lock_guard lock(mutex_);
  if (std::find(installed_.begin(), installed_.end(), application) == installed_.end()) {
    throw ApplicationNotInstalled(application + " is not installed");
  }
}

void RecordingFacilities::message(const MessageDialog& dialog) {
  record(messageJson("message", dialog));
  nextAnswer();
}

bool RecordingFacilities::question(const MessageDialog& dialog) {
  record(messageJson("question", dialog));
  Json answer = nextAnswer();
  return answer.is_boolean() && answer.get<bool>();
}

std::optional<std::vector<std::filesystem::path>> RecordingFacilities::open(const FileDialog& dialog) {
  record(fileJson("open", dialog));
  Json answer = nextAnswer();
  if (answer.is_string()) return std::vector<std::filesystem::path>{answer.get<std::string>()};
  if (!answer.is_array()) return std::nullopt;
  std::vector<std::filesystem::path> paths;
  for (const Json& p : answer) paths.emplace_back(p.get<std::string>());
  return paths;
}

std::optional<std::filesystem::path> RecordingFacilities::save(const FileDialog& dialog) {
  record(fileJson("save", dialog));
  Json answer = nextAnswer();
  if (!answer.is_string()) return std::nullopt;
  return std::filesystem::path(answer.get<std::string>());
}

std::optional<std::string> RecordingFacilities::readText() {
  record({{"op", "readText"}});
  std::lock_guard lock(mutex_);
  return clipboard_;
}

void RecordingFacilities::writeText(const std::string& text) {
  record({{"op", "writeText"}, {"text", text}});
  std::lock_guard lock(mutex_);
  clipboard_ = text;
}

void RecordingFacilities::setFocus() { record({{"op", "setFocus"}}); }

void RecordingFacilities::startDragging() { record({{"op", "startDragging"}}); }

std::optional<std::filesystem::path> RecordingFacilities::pickFolder() {
  record({{"op", "pickFolder"}});
  Json answer = nextAnswer();
  if (!answer.is_string()) return std::nullopt;
  return std::filesystem::path(answer.get<std::string>());
}

}  // namespace tavrine::shell::platform
