#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app/debug_tree.hpp"
#include "logic/base/io_error.hpp"
#include "logic/run/error.hpp"

namespace logic {

// Why a dialog could not be shown.
class DialogFailure {
  public:
    enum class Kind { NoDialogProgram, Spawn, KilledBySignal };

    [[nodiscard]] static DialogFailure no_program() {
        return DialogFailure(Kind::NoDialogProgram, 0, {});
    }
    [[nodiscard]] static DialogFailure spawn(IoError error) {
        return DialogFailure(Kind::Spawn, 0, error);
    }
    [[nodiscard]] static DialogFailure killed(int signal) {
        return DialogFailure(Kind::KilledBySignal, signal, {});
    }

    Kind kind() const { return kind_; }
    app::DebugTree debug_tree() const;

  private:
    DialogFailure(Kind kind, int signal_number, std::optional<IoError> error)
        : kind_(kind), signal_(signal_number), error_(std::move(error)) {}

    Kind kind_;
    int signal_;
    std::optional<IoError> error_;
};

// The dialog programs that can draw a message dialog.
enum class DialogProgram { Zenity, Kdialog };

// Chooses the dialog program from DISPLAY, XDG_CURRENT_DESKTOP and the programs on PATH:
// kdialog on a KDE desktop, else zenity, else kdialog; nothing without a display.
std::optional<DialogProgram> choose_dialog_program();

// The message escaped for the dialog programs' markup: & < > " '.
std::string escape_markup(std::string_view text);

// Shows an error dialog with the title and text and waits until the user closes it. Any exit
// status of the dialog program counts as shown.
[[nodiscard]] std::expected<void, DialogFailure> show_dialog(std::string_view title,
                                                             std::string_view text);

// Shows the failure to the user and returns once the dialog is closed. When no dialog can be
// shown, reports both failures on standard error and ends the process (exit status 101).
void show_error_dialog(const Error& error);

}  // namespace logic
