#pragma once
// The commands that the program entry dispatches to; each returns success or the
// error that ends the process with "Error: ...".

#include <quillet/config.hpp>
#include <quillet/error.hpp>

#include <memory>
#include <optional>
#include <string>

namespace quillet {

Status cmd_status(const Config& config);
Status cmd_download_model(const Config& config);
Status cmd_model_info(const Config& config);
Status cmd_fire(const std::string& id, const Config& config);
Status cmd_calendar_test(const Config& config);
Status cmd_calendar_list_uid(const std::string& id, const Config& config);
Status run_capture_app(std::optional<std::string> type_name, bool no_classify,
                       std::shared_ptr<const Config> config);

}  // namespace quillet
