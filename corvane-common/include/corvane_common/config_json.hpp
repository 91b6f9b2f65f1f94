// The JSON forms of AppConfig: the strict text reader shared by the database row and
// settings.json, the reader of an already parsed value (the `update_config` argument),
// the pretty and compact encoders, and the writer of settings.json.
//
// Reading is lenient about what is missing or extra (defaults fill in, unknown keys are
// skipped) and strict about types; every struct may also be given as an array of its
// values in key order. The first failure ends a read and nothing partial is returned.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "corvane_common/config.hpp"
#include "corvane_core/result.hpp"

namespace corvane_common::config {

// Reads one JSON text (white space around it allowed). Fails with a Serialization
// error whose message ends in the line and column where reading stopped.
corvane_core::Result<AppConfig> read_json(std::string_view text);

// Reads the connection password's hash alone from a text that read_json may refuse for
// another member, in either form of a struct. Nothing when the text holds no hash (no
// security section, no hash member, or null). Fails with a Serialization error when the
// text is not one JSON value, or when the hash is in doubt: the security section or the
// hash of another type, or either given twice.
corvane_core::Result<std::optional<std::string>> read_password_hash(std::string_view text);

// Reads an already parsed value by the same rules. Object keys are visited in ascending
// byte order, so of several wrong entries the first in that order is named; the
// Serialization error carries no position.
corvane_core::Result<AppConfig> read_json_value(const boost::json::value& value);

// The settings.json form: two-space indentation, no line feed at the end.
corvane_core::Result<std::string> to_pretty_json(const AppConfig& config);
// The database row form: no white space outside strings.
corvane_core::Result<std::string> to_compact_json(const AppConfig& config);

// Writes the pretty form to `path`, creating missing parent folders owner-only. The file
// is replaced as a whole (written beside it and renamed) and is readable by the owner
// alone, since it holds the connection password's hash.
corvane_core::Result<void> write_file(const AppConfig& config, const std::filesystem::path& path);

}  // namespace corvane_common::config
