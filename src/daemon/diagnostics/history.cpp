// Reading one history database with the system's SQLite shell.
#include <fmt/format.h>

#include "base/json.h"
#include "diagnostics/browser.h"
#include "diagnostics/command.h"
#include "diagnostics/text.h"

namespace tavrin::diagnostics {

const char* HistoryQuery(HistoryKind kind) {
  // Fixed texts: nothing from the file system or a database is ever placed
  // into a query.
  switch (kind) {
    case HistoryKind::Chromium:
      return "SELECT url, datetime(last_visit_time/1000000-11644473600,'unixepoch') AS visited_at "
             "FROM urls WHERE last_visit_time > (strftime('%s','now')+11644473600-604800)*1000000 "
             "ORDER BY last_visit_time DESC LIMIT 50";
    case HistoryKind::Firefox:
      return "SELECT url, datetime(last_visit_date/1000000,'unixepoch') AS visited_at "
             "FROM moz_places WHERE last_visit_date > (strftime('%s','now')-604800)*1000000 "
             "ORDER BY last_visit_date DESC LIMIT 50";
    case HistoryKind::Safari:
      return "SELECT history_items.url AS url, "
             "datetime(history_visits.visit_time+978307200,'unixepoch') AS visited_at "
             "FROM history_visits JOIN history_items ON history_items.id=history_visits.history_item "
             "WHERE history_visits.visit_time > strftime('%s','now')-978307200-604800 "
             "ORDER BY history_visits.visit_time DESC LIMIT 50";
  }
  return "";
}

std::string DatabaseURI(const std::string& path) {
  std::string out = "file:";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  out += "?mode=ro&immutable=1";
  return out;
}

Result<std::vector<HistoryRow>> ParseHistoryRows(std::string_view output) {
  std::vector<HistoryRow> rows;
  if (TrimSpace(output).empty()) return rows;
  auto parsed = json::Parse(output);
  if (!parsed) return Fail(parsed.error().Prefix("decode history rows"));
  if (!parsed->is_array()) return Fail("decode history rows: not a list");
  rows.reserve(parsed->size());
  for (const auto& item : *parsed) {
    if (!item.is_object()) return Fail("decode history rows: row is not an object");
    HistoryRow r;
    Status s = json::Fields(item, "row")("url", r.Url)("visited_at", r.VisitedAt).status();
    if (!s) return Fail(s.error().Prefix("decode history rows"));
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<std::vector<HistoryRow>> ReadHistory(const Context& ctx, const std::string& sqlite3,
                                            const std::string& database, HistoryKind kind,
                                            std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {sqlite3, "-readonly", "-json", DatabaseURI(database),
                                   HistoryQuery(kind)};
  auto out = CommandOutput(ctx, limit, argv);
  if (!out) return Fail(out.error().Prefix("read history " + database));
  auto rows = ParseHistoryRows(*out);
  if (!rows) return Fail(rows.error().Prefix(database));
  return rows;
}

}  // namespace tavrin::diagnostics
