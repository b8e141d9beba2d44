/*
 * Turns the text of an "nginx -T" dump into an NginxConfView. splitDump cuts the dump into its
 * printed files. Reader then tokenizes the main file, which is the first one printed, and walks
 * its blocks recursively. It follows each "include" into the printed files it names and records
 * the http context, its servers and their location, if and limit_except blocks, each with its
 * ModSecurity directives. Contexts are stored flat with parent indexes, so a parent always comes
 * before its children, and their display paths are built only after the whole walk, once server
 * names are known.
 */
#include "internal/collectors/waf/nginx_conf.hpp"

#include <fnmatch.h>

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "internal/collectors/waf/collector.hpp"
#include "internal/util/files.hpp"

namespace gatewarden::waf {

namespace {

// The header nginx prints before each file; splitDump also requires a trailing ":" and at least
// one path character.
constexpr std::string_view kFileHead = "# configuration file ";
// Blocks nested deeper than this are passed over (nginx's own contexts
// nest a few levels; hostile text could nest millions).
constexpr int kMaxNesting = 64;
// Directives and blocks read in all, includes followed again and again
// among them; and the largest dump read at all (a large site's is a few MiB).
constexpr size_t kMaxSteps = 4000000;
constexpr size_t kMaxDumpBytes = 16u << 20;

// A Word holds its text with quotes removed and escapes resolved; Open, Close and End stand for
// "{", "}" and ";". line is the line the token starts on, counted from the file's firstLine.
struct Token {
  enum Kind { Word, Open, Close, End } kind = Word;
  std::string text;
  int line = 0;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// nginx's own tokens: words, quoted strings (with \" \' \\ \t \r \n
// escapes), "{", "}" and ";"; "#" starts a comment where a token could.
std::vector<Token> tokenize(std::string_view s, int firstLine) {
  std::vector<Token> out;
  int line = firstLine;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (isBlank(c)) {
      if (c == '\n') ++line;
      ++i;
      continue;
    }
    // A comment runs up to the newline, which is left for the blank branch so the line count still
    // rises.
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '{' || c == '}' || c == ';') {
      out.push_back({c == '{' ? Token::Open : c == '}' ? Token::Close : Token::End, std::string(1, c), line});
      ++i;
      continue;
    }
    Token t{Token::Word, {}, line};
    // A quoted string is one Word even when it is empty or spans lines; an unterminated quote runs
    // to the end of the text.
    if (c == '"' || c == '\'') {
      const char q = c;
      ++i;
      while (i < s.size() && s[i] != q) {
        if (s[i] == '\n') ++line;
        if (s[i] == '\\' && i + 1 < s.size()) {
          char n = s[i + 1];
          if (n == q || n == '\\') {
            t.text += n;
          } else if (n == 't') {
            t.text += '\t';
          } else if (n == 'r') {
            t.text += '\r';
          } else if (n == 'n') {
            t.text += '\n';
          } else {
            // Any other escape is kept as written, backslash included.
            t.text += '\\';
            t.text += n;
          }
          if (n == '\n') ++line;
          i += 2;
          continue;
        }
        t.text += s[i++];
      }
      ++i;  // the closing quote
    } else {
      // An unquoted word ends at a blank, ";", "}" or a "{" that does not follow "$"; quotes and
      // "#" inside it are ordinary characters.
      while (i < s.size() && !isBlank(s[i]) && s[i] != ';' && s[i] != '}') {
        // "{" belongs to a word only as part of a variable ("${name}").
        if (s[i] == '{' && !(i > 0 && s[i - 1] == '$')) break;
        t.text += s[i++];
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Reads one dump: construct it, then call read() once, since read() moves view_ out.
class Reader {
 public:
  // byPath_ maps each printed path to its index, after splitDump has dropped repeated copies. The
  // main file's directory becomes the prefix for relative includes and rules files.
  explicit Reader(std::string_view dump) : files_(splitDump(dump)) {
    for (size_t i = 0; i < files_.size(); ++i) byPath_.emplace(files_[i].path, i);
    if (!files_.empty()) view_.prefix = util::ParentDir(files_[0].path);
  }

  NginxConfView read() {
    // The walk starts at the main file, outside any context (ctx -1).
    if (!files_.empty()) readFile(0, Where::Main, -1, 0);
    // Paths are built last because labelServer renames servers only after their blocks have been
    // read.
    for (auto& c : view_.contexts) c.path = pathOf(c);
    return std::move(view_);
  }

 private:
  enum class Where { Main, Http, Server, Location, Other };

  // Joins names from the outermost ancestor inward, e.g. "http > server 443 example.org > location
  // /api/"; c's index comes from its address within contexts.
  std::string pathOf(const NginxContext& c) const {
    std::string p = names_[&c - view_.contexts.data()];
    for (int at = c.parent; at >= 0; at = view_.contexts[at].parent) p = names_[at] + " > " + p;
    return p;
  }

  // Tokens are cached by file index, so a file included from many places is tokenized once; the
  // returned reference stays valid because std::map nodes do not move.
  const std::vector<Token>& tokensOf(size_t file) {
    auto it = tokens_.find(file);
    if (it == tokens_.end()) it = tokens_.emplace(file, tokenize(files_[file].text, files_[file].firstLine)).first;
    return it->second;
  }

  void readFile(size_t file, Where where, int ctx, int depth) {
    const auto& toks = tokensOf(file);
    size_t i = 0;
    readBlock(file, toks, i, where, ctx, depth, 0);
  }

  void noteModsecFile(size_t file) {
    if (modsecFiles_.insert(file).second) view_.modsecFiles.push_back(files_[file].path);
  }

  // The files an include pattern names, in the dump's order (nginx prints
  // them as it reads them, a pattern's matches in name order).
  std::vector<size_t> matches(const std::string& pattern) {
    std::string full = pattern.empty() || pattern[0] == '/' ? pattern : view_.prefix + "/" + pattern;
    std::vector<size_t> out;
    // A plain path names at most one printed file; a path the dump does not print yields nothing.
    if (!hasWildcard(full)) {
      auto it = byPath_.find(full);
      if (it != byPath_.end()) out.push_back(it->second);
      return out;
    }
    std::string dir = util::ParentDir(full);
    if (includeDirSeen_.insert(dir).second) view_.includeDirs.push_back(dir);
    for (size_t i = 0; i < files_.size(); ++i)
      if (::fnmatch(full.c_str(), files_[i].path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) out.push_back(i);
    return out;
  }

  // Returns the new index, or -2 once kMaxContexts exist; -2 marks a block whose directives are
  // not recorded. names_ grows in step with contexts so their indexes agree.
  int newContext(Where where, int parent, std::string name, size_t file, int line) {
    if (view_.contexts.size() >= kMaxContexts) return -2;
    NginxContext c;
    c.parent = where == Where::Http ? -1 : parent;
    c.file = files_[file].path;
    c.line = line;
    view_.contexts.push_back(std::move(c));
    names_.push_back(std::move(name));
    return static_cast<int>(view_.contexts.size()) - 1;
  }

  // Reads directives up to the "}" closing this block (or the end).
  // Skips to the "}" closing the block just opened, without recursion.
  static void skipBlock(const std::vector<Token>& toks, size_t& i) {
    // Called with i just past the "{": counts nested braces up to the matching "}" and leaves i
    // after it, or at the end when that brace is missing.
    size_t open = 1;
    while (i < toks.size() && open > 0) {
      if (toks[i].kind == Token::Open) ++open;
      if (toks[i].kind == Token::Close) --open;
      ++i;
    }
  }

  // Collects words into args until a ";" or "{" ends them; a "}" returns to the caller, which
  // resumes after it. ctx is -1 at main level and -2 inside an untracked block; nesting counts
  // braces and depth counts includes.
  void readBlock(size_t file, const std::vector<Token>& toks, size_t& i, Where where, int ctx, int depth,
                 int nesting) {
    std::vector<const Token*> args;
    while (i < toks.size()) {
      const Token& t = toks[i++];
      if (t.kind == Token::Close) return;
      if (t.kind == Token::Word) {
        args.push_back(&t);
        continue;
      }
      if (args.empty()) continue;  // a stray ";" or "{"
      // Once the budget is spent this token list is abandoned; every later directive in an
      // enclosing read also exceeds the budget, so each of those reads stops at its next
      // directive.
      if (++steps_ > kMaxSteps) {  // includes repeated inside includes
        i = toks.size();
        return;
      }
      const std::string& name = args[0]->text;
      if (t.kind == Token::End) {
        directive(file, args, where, ctx, depth);
      } else {  // a block
        Where inner = Where::Other;
        int innerCtx = ctx;
        // Inside an untracked block, nothing below is tracked either.
        if (ctx != -2) {
          if (where == Where::Main && name == "http" && !view_.hasHttp) {  // nginx takes one
            view_.hasHttp = true;
            inner = Where::Http;
            innerCtx = newContext(Where::Http, -1, "http", file, args[0]->line);
          } else if (where == Where::Http && name == "server") {
            inner = Where::Server;
            innerCtx = newContext(Where::Server, ctx, "server", file, args[0]->line);
          } else if ((where == Where::Server || where == Where::Location) &&
                     (name == "location" || name == "if" || name == "limit_except")) {
            std::string label = name;
            for (size_t a = 1; a < args.size(); ++a) label += " " + args[a]->text;
            inner = Where::Location;
            innerCtx = newContext(Where::Location, ctx, label, file, args[0]->line);
          }
        }
        // Any other block, such as events or a second http, makes its content untracked.
        if (inner == Where::Other) innerCtx = -2;
        // Past kMaxNesting the block is skipped without recursion, so deep nesting cannot exhaust
        // the stack.
        if (nesting >= kMaxNesting) {
          skipBlock(toks, i);
          args.clear();
          continue;
        }
        readBlock(file, toks, i, inner, innerCtx, depth, nesting + 1);
        // The server is renamed after its block so that a listen or server_name anywhere in it,
        // included files too, shapes its name.
        if (inner == Where::Server && innerCtx >= 0) labelServer(innerCtx);
      }
      args.clear();
    }
  }

  void labelServer(int ctx) {
    auto& l = serverLabels_[ctx];
    std::string name = "server";
    if (!l.first.empty()) name += " " + l.first;
    if (!l.second.empty()) name += " " + l.second;
    names_[ctx] = name;
  }

  // An include is followed at any level with the same where and ctx, so included text counts as if
  // written in place; other directives count only inside a tracked context.
  void directive(size_t file, const std::vector<const Token*>& args, Where where, int ctx, int depth) {
    const std::string& name = args[0]->text;
    if (ctx == -2 || where == Where::Other) return;
    if (name == "include" && args.size() == 2) {
      // Past kMaxIncludeDepth the include is ignored, which also ends include cycles.
      if (depth >= kMaxIncludeDepth) return;
      for (size_t f : matches(args[1]->text)) readFile(f, where, ctx, depth + 1);
      return;
    }
    if (where == Where::Main || ctx < 0) return;
    NginxContext& c = view_.contexts[ctx];
    if (where == Where::Server && args.size() >= 2) {
      auto& l = serverLabels_[ctx];
      if (name == "listen" && l.first.empty()) l.first = args[1]->text;
      if (name == "server_name" && l.second.empty()) l.second = args[1]->text;
    }
    // The last "on" or "off" in a context wins; any other value leaves the switch unchanged, yet
    // the file is still noted.
    if (name == "modsecurity" && args.size() == 2) {
      if (args[1]->text == "on") c.modsecurity = true;
      if (args[1]->text == "off") c.modsecurity = false;
      noteModsecFile(file);
    } else if ((name == "modsecurity_rules_file" || name == "modsecurity_rules") && args.size() == 2) {
      c.rules.push_back(RulesDirective{name == "modsecurity_rules", args[1]->text, files_[file].path, args[0]->line});
      noteModsecFile(file);
    }
  }

  // Printed files in dump order; their indexes identify files throughout the reader.
  std::vector<DumpedFile> files_;
  std::unordered_map<std::string, size_t> byPath_;
  std::map<size_t, std::vector<Token>> tokens_;
  NginxConfView view_;
  // Display names, kept in parallel with view_.contexts.
  std::vector<std::string> names_;
  // The first listen and server_name argument of each server context, keyed by context index.
  std::map<int, std::pair<std::string, std::string>> serverLabels_;
  std::unordered_set<std::string> includeDirSeen_;
  std::unordered_set<size_t> modsecFiles_;
  size_t steps_ = 0;
};

}  // namespace

// A file's text runs from the line after its header to the start of the next header, and text
// before the first header belongs to no file. Each view starts empty at the right place and is
// widened at the next header or at the end, so views point into dump and live only as long as it
// does. A path printed again gets an empty path and is dropped at the end, together with its text.
std::vector<DumpedFile> splitDump(std::string_view dump) {
  std::vector<DumpedFile> out;
  std::unordered_set<std::string> seen;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < dump.size()) {
    size_t nl = dump.find('\n', pos);
    size_t end = nl == std::string_view::npos ? dump.size() : nl;
    std::string_view line = dump.substr(pos, end - pos);
    const size_t lineStart = pos;
    pos = nl == std::string_view::npos ? dump.size() : nl + 1;
    ++lineNo;
    // A CRLF line ending is accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kFileHead.size()) == kFileHead && line.size() >= kFileHead.size() + 2 && line.back() == ':') {
      if (!out.empty()) out.back().text = dump.substr(0, lineStart).substr(out.back().text.data() - dump.data());
      std::string path(line.substr(kFileHead.size(), line.size() - kFileHead.size() - 1));
      // A file printed twice is read from its first copy.
      const bool repeat = !seen.insert(path).second;
      out.push_back(DumpedFile{repeat ? std::string() : std::move(path), dump.substr(pos, 0), 1});
      continue;
    }
  }
  if (!out.empty()) out.back().text = dump.substr(out.back().text.data() - dump.data());
  std::vector<DumpedFile> kept;
  for (auto& f : out)
    if (!f.path.empty()) kept.push_back(std::move(f));
  return kept;
}

NginxConfView parseNginxDump(std::string_view dump) {
  // An oversized dump gives an empty view, with no contexts and hasHttp false.
  if (dump.size() > kMaxDumpBytes) return {};
  return Reader(dump).read();
}

}  // namespace gatewarden::waf
