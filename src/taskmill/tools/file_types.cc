/*
 * Builds, on first use, a map from file-type names to file-name globs out of a static table whose
 * rows hold a name and a blank-separated glob list, then copies each alias row onto the globs of
 * its target name. Bracket classes in the table are expanded while the map is built, so every
 * stored glob uses only `*` and `?` and can be tested with glob_match_bytes. file_type_globs looks
 * a name up and returns a pointer into the map, which is never destroyed. file_type_names lists
 * the keys in map order, and matches_any tests one bare file name against a glob list.
 */
#include "taskmill/tools/file_types.h"

#include <map>

#include "taskmill/tools/paths.h"

namespace taskmill::tools {

namespace {

// name, then its globs separated by blanks. Aliases come after the table.
constexpr std::string_view kTable[][2] = {
    {"ada", "*.adb *.ads"},
    {"agda", "*.agda *.lagda"},
    {"aidl", "*.aidl"},
    {"alire", "alire.toml"},
    {"amake", "*.mk *.bp"},
    {"asciidoc", "*.adoc *.asc *.asciidoc"},
    {"asm", "*.asm *.s *.S"},
    {"asp", "*.aspx *.aspx.cs *.aspx.vb *.ascx *.ascx.cs *.ascx.vb *.asp"},
    {"ats", "*.ats *.dats *.sats *.hats"},
    {"avro", "*.avdl *.avpr *.avsc"},
    {"awk", "*.awk"},
    {"bat", "*.bat"},
    {"bazel",
     "*.bazel *.bzl *.BUILD *.bazelrc BUILD MODULE.bazel WORKSPACE WORKSPACE.bazel "
     "WORKSPACE.bzlmod"},
    {"bitbake", "*.bb *.bbappend *.bbclass *.conf *.inc"},
    {"boxlang", "*.bx *.bxm *.bxs"},
    {"brotli", "*.br"},
    {"buildstream", "*.bst"},
    {"bzip2", "*.bz2 *.tbz2"},
    {"c", "*.[chH] *.[chH].in *.cats"},
    {"cabal", "*.cabal"},
    {"candid", "*.did"},
    {"carp", "*.carp"},
    {"cbor", "*.cbor"},
    {"ceylon", "*.ceylon"},
    {"cfml", "*.cfc *.cfm"},
    {"clojure", "*.clj *.cljc *.cljs *.cljx"},
    {"cmake", "*.cmake CMakeLists.txt"},
    {"cmd", "*.bat *.cmd"},
    {"cml", "*.cml"},
    {"coffeescript", "*.coffee"},
    {"config", "*.cfg *.conf *.config *.ini"},
    {"container",
     "*.containerfile *.dockerfile Containerfile Containerfile.* Dockerfile Dockerfile.*"},
    {"coq", "*.v"},
    {"cpp",
     "*.[ChH] *.cc *.[ch]pp *.[ch]xx *.hh *.inl *.[ChH].in *.cc.in *.[ch]pp.in *.[ch]xx.in "
     "*.hh.in"},
    {"creole", "*.creole"},
    {"crystal", "*.cr *.ecr Projectfile shard.yml"},
    {"cs", "*.cs"},
    {"csharp", "*.cs"},
    {"cshtml", "*.cshtml"},
    {"csproj", "*.csproj"},
    {"css", "*.css *.scss"},
    {"csv", "*.csv"},
    {"cuda", "*.cu *.cuh"},
    {"cython", "*.pyx *.pxi *.pxd"},
    {"d", "*.d"},
    {"dart", "*.dart"},
    {"devicetree", "*.dts *.dtsi"},
    {"dhall", "*.dhall"},
    {"diff", "*.patch *.diff"},
    {"dita", "*.dita *.ditamap *.ditaval"},
    {"docker", "*Dockerfile*"},
    {"dockercompose",
     "docker-compose.yml docker-compose.yaml docker-compose.*.yml docker-compose.*.yaml "
     "compose.yml compose.yaml"},
    {"dts", "*.dts *.dtsi"},
    {"dvc", "Dvcfile *.dvc"},
    {"ebuild", "*.ebuild *.eclass"},
    {"edn", "*.edn"},
    {"elisp", "*.el"},
    {"elixir", "*.ex *.eex *.exs *.heex *.leex *.livemd"},
    {"elm", "*.elm"},
    {"erb", "*.erb"},
    {"erlang", "*.erl *.hrl"},
    {"fennel", "*.fnl"},
    {"fidl", "*.fidl"},
    {"fish", "*.fish"},
    {"flatbuffers", "*.fbs"},
    {"fortran", "*.f *.F *.f77 *.F77 *.pfo *.f90 *.F90 *.f95 *.F95"},
    {"fsharp", "*.fs *.fsx *.fsi"},
    {"fut", "*.fut"},
    {"gap", "*.g *.gap *.gi *.gd *.tst"},
    {"gdscript", "*.gd"},
    {"gleam", "*.gleam"},
    {"gn", "*.gn *.gni"},
    {"go", "*.go"},
    {"gprbuild", "*.gpr"},
    {"gradle", "*.gradle *.gradle.kts"},
    {"graphql", "*.graphql *.graphqls"},
    {"groovy", "*.groovy *.gradle"},
    {"gzip", "*.gz *.tgz"},
    {"h", "*.h *.hh *.hpp"},
    {"haml", "*.haml"},
    {"hare", "*.ha"},
    {"haskell", "*.hs *.lhs *.cpphs *.c2hs *.hsc"},
    {"hbs", "*.hbs"},
    {"hs", "*.hs *.lhs"},
    {"html", "*.htm *.html *.ejs"},
    {"hurl", "*.hurl"},
    {"hy", "*.hy"},
    {"idris", "*.idr *.lidr"},
    {"janet", "*.janet"},
    {"java", "*.java *.jsp *.jspx *.properties"},
    {"jinja", "*.j2 *.jinja *.jinja2"},
    {"jl", "*.jl"},
    {"js", "*.js *.jsx *.vue *.cjs *.mjs"},
    {"json", "*.json composer.lock *.sarif"},
    {"jsonl", "*.jsonl"},
    {"julia", "*.jl"},
    {"jupyter", "*.ipynb *.jpynb"},
    {"k", "*.k"},
    {"kconfig", "Kconfig Kconfig.*"},
    {"kotlin", "*.kt *.kts"},
    {"lean", "*.lean"},
    {"less", "*.less"},
    {"license",
     "COPYING COPYING[.-]* COPYRIGHT COPYRIGHT[.-]* EULA EULA[.-]* licen[cs]e licen[cs]e.* "
     "LICEN[CS]E LICEN[CS]E[.-]* *[.-]LICEN[CS]E* NOTICE NOTICE[.-]* PATENTS PATENTS[.-]* "
     "UNLICEN[CS]E UNLICEN[CS]E[.-]* agpl[.-]* gpl[.-]* lgpl[.-]* AGPL-* GPL-* LGPL-* "
     "MIT-LICEN[CS]E* LICENSE.md"},
    {"lilypond", "*.ly *.ily"},
    {"lisp", "*.el *.jl *.lisp *.lsp *.sc *.scm"},
    {"llvm", "*.ll"},
    {"lock", "*.lock package-lock.json"},
    {"log", "*.log"},
    {"lua", "*.lua"},
    {"lz4", "*.lz4"},
    {"lzma", "*.lzma"},
    {"m4", "*.ac *.m4"},
    {"make",
     "[Gg][Nn][Uu]makefile [Mm]akefile [Gg][Nn][Uu]makefile.am [Mm]akefile.am "
     "[Gg][Nn][Uu]makefile.in [Mm]akefile.in *.mk *.mak"},
    {"mako", "*.mako *.mao"},
    {"man", "*.[0-9lnpx] *.[0-9][cEFMmpSx]"},
    {"markdown", "*.markdown *.md *.mdown *.mdwn *.mkd *.mkdn *.mdx"},
    {"matlab", "*.m"},
    {"meson", "meson.build meson_options.txt meson.options"},
    {"minified", "*.min.html *.min.css *.min.js"},
    {"mint", "*.mint"},
    {"mk", "mkfile"},
    {"ml", "*.ml"},
    {"mojo", "*.mojo *.\xf0\x9f\x94\xa5"},
    {"motoko", "*.mo"},
    {"msbuild", "*.csproj *.fsproj *.vcxproj *.proj *.props *.targets *.sln *.slnf"},
    {"nim", "*.nim *.nimf *.nimble *.nims"},
    {"nix", "*.nix"},
    {"objc", "*.h *.m"},
    {"objcpp", "*.h *.mm"},
    {"ocaml", "*.ml *.mli *.mll *.mly"},
    {"org", "*.org *.org_archive"},
    {"pants", "BUILD"},
    {"pascal", "*.pas *.dpr *.lpr *.pp *.inc"},
    {"pdf", "*.pdf"},
    {"perl", "*.perl *.pl *.PL *.plh *.plx *.pm *.t"},
    {"php", "*.php *.php3 *.php4 *.php5 *.php7 *.php8 *.pht *.phtml"},
    {"pkgbuild", "PKGBUILD"},
    {"po", "*.po"},
    {"pod", "*.pod"},
    {"postscript", "*.eps *.ps"},
    {"prolog", "*.pl *.pro *.prolog *.P"},
    {"proto", "*.proto"},
    {"ps", "*.cdxml *.ps1 *.ps1xml *.psd1 *.psm1"},
    {"puppet", "*.epp *.erb *.pp *.rb"},
    {"purs", "*.purs"},
    {"py", "*.py *.pyi"},
    {"qmake", "*.pro *.pri *.prf"},
    {"qml", "*.qml"},
    {"qrc", "*.qrc"},
    {"qui", "*.ui"},
    {"r", "*.R *.r *.Rmd *.Rnw"},
    {"racket", "*.rkt"},
    {"raku", "*.raku *.rakumod *.rakudoc *.rakutest *.p6 *.pl6 *.pm6"},
    {"rdoc", "*.rdoc"},
    {"readme", "README* *README"},
    {"reasonml", "*.re *.rei"},
    {"red", "*.r *.red *.reds"},
    {"rescript", "*.res *.resi"},
    {"robot", "*.robot"},
    {"rocq", "*.v"},
    {"rst", "*.rst"},
    {"ruby", "*.gemspec *.rb *.rbw .irbrc Gemfile Rakefile config.ru"},
    {"rust", "*.rs"},
    {"sass", "*.sass *.scss"},
    {"scala", "*.scala *.sbt"},
    {"scdoc", "*.scd *.scdoc"},
    {"seed7", "*.sd7 *.s7i"},
    {"sh",
     "*.bash *.bashrc .bash_logout .bash_profile .bashrc .cshrc *.csh .kshrc *.ksh .login .logout "
     ".profile *.sh .tcshrc *.tcsh .zlogin .zlogout .zprofile .zshenv .zshrc *.zsh *.zsh-theme "
     "zlogin zlogout zprofile zshenv zshrc"},
    {"slim", "*.skim *.slim *.slime"},
    {"smarty", "*.tpl"},
    {"sml", "*.sml *.sig"},
    {"solidity", "*.sol"},
    {"soy", "*.soy"},
    {"spark", "*.spark"},
    {"spec", "*.spec"},
    {"sql", "*.sql *.psql"},
    {"ssa", "*.ssa"},
    {"stylus", "*.styl"},
    {"sv", "*.v *.vg *.sv *.svh *.h"},
    {"svelte", "*.svelte *.svelte.ts"},
    {"svg", "*.svg"},
    {"swift", "*.swift"},
    {"swig", "*.def *.i"},
    {"systemd",
     "*.automount *.conf *.device *.link *.mount *.path *.scope *.service *.slice *.socket *.swap "
     "*.target *.timer"},
    {"taskpaper", "*.taskpaper"},
    {"tcl", "*.tcl"},
    {"tex", "*.tex *.ltx *.cls *.sty *.bib *.dtx *.ins"},
    {"texinfo", "*.texi"},
    {"textile", "*.textile"},
    {"tf",
     "*.tf *.tf.json *.tfvars *.tfvars.json *.terraformrc terraform.rc *.tfrc "
     "*.terraform.lock.hcl"},
    {"thrift", "*.thrift"},
    {"toml", "*.toml Cargo.lock"},
    {"ts", "*.ts *.tsx *.cts *.mts"},
    {"twig", "*.twig"},
    {"txt", "*.txt"},
    {"typoscript", "*.typoscript *.ts"},
    {"typst", "*.typ"},
    {"usd", "*.usd *.usda *.usdc"},
    {"v", "*.v *.vsh"},
    {"vala", "*.vala"},
    {"vb", "*.vb"},
    {"vcl", "*.vcl"},
    {"verilog", "*.v *.vh *.sv *.svh"},
    {"vhdl", "*.vhd *.vhdl"},
    {"vim", "*.vim .vimrc .gvimrc vimrc gvimrc _vimrc _gvimrc"},
    {"vimscript", "*.vim .vimrc .gvimrc vimrc gvimrc _vimrc _gvimrc"},
    {"vue", "*.vue"},
    {"webidl", "*.idl *.webidl *.widl"},
    {"wgsl", "*.wgsl"},
    {"wiki", "*.mediawiki *.wiki"},
    {"xml", "*.xml *.xml.dist *.dtd *.xsl *.xslt *.xsd *.xjb *.rng *.sch *.xhtml"},
    {"xz", "*.xz *.txz"},
    {"yacc", "*.y"},
    {"yaml", "*.yaml *.yml"},
    {"yang", "*.yang"},
    {"z", "*.Z"},
    {"zig", "*.zig"},
    {"zsh", ".zshenv zshenv .zlogin zlogin .zlogout zlogout .zprofile zprofile .zshrc zshrc *.zsh"},
    {"zstd", "*.zst *.zstd"},
};

// Each row is an alias, then the kTable name whose globs it copies. Every target must be a key of
// kTable, or the at() call in table() throws on first use.
constexpr std::string_view kAliases[][2] = {
    {"batch", "bat"}, {"md", "markdown"},   {"protobuf", "proto"},
    {"python", "py"}, {"typescript", "ts"},
};

// Expands the bracket classes the table uses ("*.[ch]", "[Mm]akefile") into plain `*`/`?`
// globs, so matching stays the byte-wise matcher.
void expand(std::string_view glob, std::vector<std::string>& out) {
  // Only the first '[' is handled here. Each spliced copy is passed back to expand, which handles
  // any later class, so a glob with several classes yields the product of their members. For
  // example, "*.[ch]pp.in" gives "*.cpp.in" and "*.hpp.in".
  auto open = glob.find('[');
  // A glob with no class left is stored as it stands.
  if (open == std::string_view::npos) {
    out.emplace_back(glob);
    return;
  }
  // The class ends at the first ']' after the '['. The table's classes hold no ']' member.
  auto close = glob.find(']', open);
  // body is the text strictly between the brackets, e.g. "chH" for "*.[chH]".
  std::string_view body = glob.substr(open + 1, close - open - 1);
  // Each member of the body produces one glob per character it stands for.
  for (std::size_t i = 0; i < body.size(); ++i) {
    std::string chars(1, body[i]);
    // A member followed by '-' and one more character is a range, and every byte from low to high
    // is spliced in, so "[0-9]" gives ten globs. A '-' in the last two places is a plain member:
    // "[.-]" gives '.' and '-'.
    if (i + 2 < body.size() && body[i + 1] == '-') {
      chars.clear();
      for (char c = body[i]; c <= body[i + 2]; ++c) chars.push_back(c);
      // Skips the '-' and the upper bound, which the range already covered.
      i += 2;
    }
    // The member replaces the whole bracket expression, prefix and suffix kept.
    // "[Gg][Nn][Uu]makefile" therefore ends up as eight globs after the recursion.
    for (char c : chars) {
      expand(std::string(glob.substr(0, open)) + c + std::string(glob.substr(close + 1)), out);
    }
  }
}

// Returns the one shared map. The function-local static runs its initialiser once, and C++ makes
// concurrent first callers wait for it. The map is allocated and never freed, so pointers returned
// by file_type_globs stay valid after every call.
const std::map<std::string, std::vector<std::string>, std::less<>>& table() {
  static const auto* t = [] {
    auto* m = new std::map<std::string, std::vector<std::string>, std::less<>>();
    // Rows are added in table order. operator[] creates the entry, so a name given twice would
    // collect both glob lists in one vector.
    for (const auto& row : kTable) {
      auto& globs = (*m)[std::string(row[0])];
      // rest shrinks glob by glob until it is empty.
      std::string_view rest = row[1];
      while (!rest.empty()) {
        // After the last glob find returns npos, substr(0, npos) takes the whole rest, and the
        // next line empties rest to end the loop.
        auto sp = rest.find(' ');
        // Each glob is expanded straight into the name's vector. "*.[ch] *.cc" stores "*.c",
        // "*.h", "*.cc" in that order.
        expand(rest.substr(0, sp), globs);
        rest = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
      }
    }
    // Aliases run only after every table row exists, so each alias receives a copy of its target's
    // already-expanded globs. An alias that equals a table name would overwrite that name's globs.
    for (const auto& alias : kAliases) (*m)[std::string(alias[0])] = m->at(std::string(alias[1]));
    return m;
  }();
  // Dereferences the leaked map; the reference is valid for the rest of the process.
  return *t;
}

}  // namespace

// The lookup is exact and case-sensitive. std::less<> lets the string_view find the std::string
// key without building a string. On success the pointer aims into the static map and stays valid
// after the call.
Result<const std::vector<std::string>*> file_type_globs(std::string_view name) {
  const auto& t = table();
  auto it = t.find(name);
  // The error carries the name exactly as given, so callers can show it back.
  if (it == t.end()) return fail(Error::message("unrecognized file type: " + std::string(name)));
  return &it->second;
}

// std::map iterates in sorted byte order, so the names come out sorted with aliases mixed among
// them.
std::vector<std::string> file_type_names() {
  std::vector<std::string> out;
  // Only the keys are copied; the glob vectors are left untouched.
  for (const auto& [name, globs] : table()) out.push_back(name);
  return out;
}

// Tries the globs in order and stops at the first match. An empty list matches nothing. run_search
// passes only the file's bare name, never a path, so a glob with '/' cannot match there.
bool matches_any(const std::vector<std::string>& globs, std::string_view file_name) {
  for (const auto& g : globs) {
    if (glob_match_bytes(g, file_name)) return true;
  }
  return false;
}

}  // namespace taskmill::tools
