// A stand-in for the desktop facilities (opener, dialogs, clipboard, window,
// folder picker) that records every call and answers from a queue, for the
// tests and the test-only page server. Nothing is shown or launched.
#pragma once

#include <deque>
#include <mutex>

#include "base/json-fwd.h"
#include "shell/platform/platform.h"

namespace tavrine::shell::platform {

class RecordingFacilities final : public Opener,
                                  public Dialogs,
                                  public Clipboard,
                                  public WindowControl,
                                  public FolderPicker {
 public:
  RecordingFacilities();
  ~RecordingFacilities() override;

  // Makes this the process's opener, dialogs, clipboard, window and folder
  // picker.
  void install();

  // The next answer of a dialog or the folder picker, in order: true/false
  // for a question, a path or an array of paths for open, a path for save
  // or the picker, null for cancel. With none queued, a question answers
  // false and the others are cancelled.
  void queueAnswer(const Json& answer);
  // Every call so far, oldest first: {"op": ..., the call's fields}.
  Json calls() const;
  void clear();
  // The applications openFolderWith finds (by exact name); none at first.
  // clear() keeps them.
  void setInstalledApplications(std::vector<std::string> names);

  void openFolder(const std::filesystem::path& folder) override;
  void openUrl(const std::string& url) override;
  void revealItem(const std::filesystem::path& item) override;
  // Recorded whether or not the application is installed.
  void openFolderWith(const std::string& application, const std::filesystem::path& folder) override;
  void message(const MessageDialog& dialog) override;
  bool question(const MessageDialog& dialog) override;
  std::optional<std::vector<std::filesystem::path>> open(const FileDialog& dialog) override;
  std::optional<std::filesystem::path> save(const FileDialog& dialog) override;
  std::optional<std::string> readText() override;
  void writeText(const std::string& text) override;
  void setFocus() override;
  void startDragging() override;
  std::optional<std::filesystem::path> pickFolder() override;

 private:
  void record(Json call);
  Json nextAnswer();

  mutable std::mutex mutex_;
  std::unique_ptr<Json> calls_;
  std::deque<Json> answers_;
  std::optional<std::string> clipboard_;
  std::vector<std::string> installed_;
};

}  // namespace tavrine::shell::platform
