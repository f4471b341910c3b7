/*
 * Works out the completion candidates for a partly typed command line and produces the bash, zsh
 * and fish scripts that ask for them. complete() takes off the word being typed, lets the command
 * tree resolve the words before it, parses what is left against that command's flags, and then
 * completes a flag's value, a flag name or a positional word. The helpers return candidates that
 * may carry a tab and a description, and one final step trims them to what the caller asked for.
 * Each script is a template with placeholders that fill() replaces, and it relies on the word
 * being typed going last on its call, even when empty. new_completion_cmd() wraps the three
 * generators in subcommands.
 */
#include "cli/completion.h"

#include <algorithm>
#include <cctype>

#include "base/error.h"
#include "base/text.h"

namespace cli {

namespace {

// Makes a name usable inside a shell function name: "my-tool" becomes "my_tool". The cast matters
// because std::isalnum is undefined for negative char values, which bytes above 127 can be.
std::string ident(std::string_view program) {
  std::string out;
  for (char c : program) {
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  }
  return out;
}

// The raw name goes where the shell runs or registers the program, the ident() form goes into
// function names. For "my-tool" the last line of the bash script becomes "complete -F
// __my_tool_complete my-tool".
std::string fill(std::string_view text, std::string_view program, bool with_descriptions) {
  std::string out = base::replace_all(text, "@PROG@", program);
  out = base::replace_all(out, "@FUNC@", ident(program));
  out = base::replace_all(out, "@ENTRY@",
                          with_descriptions ? kCompleteCmdName : kCompleteNoDescCmdName);
  return out;
}

void add_matching(Completions& out, const std::vector<std::string>& candidates,
                  std::string_view prefix) {
  for (const auto& c : candidates) {
    // An empty prefix matches every candidate, so a fresh word lists them all. The comparison is
    // case-sensitive.
    if (c.starts_with(prefix)) out.values.push_back(c);
  }
}

// The flag of `word` ("--name", "-n") when it takes a value that the next word supplies.
Flag* flag_awaiting_value(const std::string& word, const FlagSet& flags) {
  if (word.starts_with("--")) {
    // A bare "--" ends the flags, and "--name=x" already carries its value, so neither waits for
    // the next word.
    if (word.size() == 2 || word.find('=') != std::string::npos) return nullptr;
    Flag* f = flags.lookup(std::string_view(word).substr(2));
    // A non-empty no_opt_def_val means the flag can stand without a value, so the next word is not
    // taken as one.
    return f && f->no_opt_def_val.empty() ? f : nullptr;
  }
  if (word.size() >= 2 && word[0] == '-' && word.find('=') == std::string::npos) {
    // The last shorthand of a group takes the next word when it needs a value and all the earlier
    // ones are booleans.
    std::string_view sh = std::string_view(word).substr(1);
    // If v is a boolean and o needs a value, "-vo" returns the flag of o. In "-ov" the loop stops
    // at o, which is not last, and returns null because "v" is already its value. An unknown
    // letter also gives null.
    for (size_t i = 0; i < sh.size(); ++i) {
      Flag* f = flags.shorthand_lookup(sh.substr(i, 1));
      if (!f) return nullptr;
      if (f->no_opt_def_val.empty()) return i + 1 == sh.size() ? f : nullptr;
    }
  }
  return nullptr;
}

// A function registered for the flag decides alone. Without one the result is empty with the
// default directive, which leaves the shell to complete file names.
Completions complete_flag_value(Command& cmd, const Flag& flag, const Args& positional,
                                std::string_view prefix) {
  if (const CompletionFunc* fn = cmd.flag_completion(flag.name)) {
    return (*fn)(cmd, positional, prefix);
  }
  return Completions{{}, kCompDefault};
}

// The positional words before the one being completed; flags that do not parse (incomplete or wrong
// ones earlier on the line) leave the words that do not start with "-". `dash_seen` says whether a
// "--" ended the flags.
Args positional_words(Command& cmd, FlagSet& flags, const Args& words, bool& dash_seen) {
  dash_seen = false;
  if (cmd.disable_flag_parsing) return words;
  try {
    int at_dash = -1;
    Args positional = flags.parse(words, &at_dash);
    // Index 0 is a real position for "--", hence the start value of -1 and the test for >= 0. The
    // assignment comes after parse(), so dash_seen stays false when parse() throws.
    dash_seen = at_dash >= 0;
    return positional;
  } catch (...) {
    Args positional;
    for (const auto& w : words) {
      if (!w.starts_with("-")) positional.push_back(w);
    }
    return positional;
  }
}

// "--name=VALUE" being typed: the values of that flag, each with the "--name=" before it.
Completions complete_flag_assignment(Command& cmd, FlagSet& flags, const Args& positional,
                                     const std::string& to_complete, std::size_t eq) {
  Completions out;
  // For "--color=al", eq is 7: the name is the 5 characters from index 2, "color", the head is
  // "--color=" and the value prefix is "al".
  Flag* f = flags.lookup(to_complete.substr(2, eq - 2));
  if (!f) return out;
  std::string head = to_complete.substr(0, eq + 1);
  Completions values = complete_flag_value(cmd, *f, positional, to_complete.substr(eq + 1));
  out.directive = values.directive;
  // The head goes back on because candidates stand for the whole typed word; the bash script takes
  // it off again where the shell replaces just the part after "=".
  for (auto& v : values.values) out.values.push_back(head + v);
  return out;
}

// The flag names that start with what is typed, with their usage as description.
Completions complete_flag_names(FlagSet& flags, const std::string& to_complete) {
  Completions out;
  for (Flag* f : flags.sorted()) {
    if (f->hidden || !f->deprecated.empty()) continue;
    // A flag that has already been set is not offered again, unless its value is a list and so can
    // be given repeatedly. This reads the state of the flags after complete() has had the earlier
    // words parsed.
    if (f->changed && !f->value->is_list()) continue;
    std::string desc = f->usage.empty() ? "" : "\t" + f->usage;
    std::string long_name = "--" + f->name;
    if (long_name.starts_with(to_complete)) out.values.push_back(long_name + desc);
    // Typing "-" offers both forms, "-v" just the short one and "--ve" just long names. A
    // deprecated shorthand is left out while its long name is still listed.
    if (!f->shorthand.empty() && f->shorthand_deprecated.empty() &&
        !to_complete.starts_with("--")) {
      std::string short_name = "-" + f->shorthand;
      if (short_name.starts_with(to_complete)) out.values.push_back(short_name + desc);
    }
  }
  out.directive = kCompNoFileComp;
  return out;
}

// The subcommands (or, when no name fits, their aliases) that start with what is typed.
void add_subcommands(Completions& out, Command& cmd, const std::string& to_complete) {
  std::vector<Command*> subs;
  for (Command* c : cmd.commands()) {
    // The help command is let in by identity, whatever is_available_command() says of it. Both
    // passes below use this one filtered list, so an alias of a filtered command is not offered
    // either.
    if (c->is_available_command() || c == cmd.help_command()) subs.push_back(c);
  }
  for (Command* c : subs) {
    if (c->name().starts_with(to_complete)) out.values.push_back(c->name() + "\t" + c->short_help);
  }
  // Aliases only when no name fits, so that they do not crowd the listing.
  if (out.values.empty()) {
    for (Command* c : subs) {
      for (const auto& a : c->aliases) {
        if (a.starts_with(to_complete)) out.values.push_back(a + "\t" + c->short_help);
      }
    }
  }
  // This assigns the directive instead of adding to it, so bits set earlier in `out` would be
  // lost.
  out.directive = kCompNoFileComp;
}

// A positional word: subcommands first (when no positional word was given yet), then the
// command's valid arguments or its completion function.
Completions complete_argument(Command& cmd, const Args& positional,
                              const std::string& to_complete) {
  Completions out;
  // This has to come first, while `out` is still empty: add_subcommands() turns to aliases when
  // out.values is empty, and it overwrites the directive.
  if (cmd.has_sub_commands() && positional.empty()) add_subcommands(out, cmd, to_complete);
  // A fixed list takes precedence: when valid_args has entries, valid_args_function is not called.
  if (!cmd.valid_args.empty()) {
    add_matching(out, cmd.valid_args, to_complete);
    out.directive |= kCompNoFileComp;
  } else if (cmd.valid_args_function) {
    // The function gets the prefix and must do its own filtering, as its values are appended
    // unchecked.
    Completions more = cmd.valid_args_function(cmd, positional, to_complete);
    out.values.insert(out.values.end(), more.values.begin(), more.values.end());
    // Bits are only added here, so a "no file names" bit set by the subcommand step stays whatever
    // the function returns.
    out.directive |= more.directive;
  }
  return out;
}

// Without descriptions, only the candidate; with them, the description's first line.
void trim_descriptions(Completions& out, bool with_descriptions) {
  for (auto& v : out.values) {
    // For "add\tAdd a file\nMore", this leaves "add\tAdd a file" with descriptions and "add"
    // without. When the separator is absent, find() gives npos and the whole text stays. Cutting
    // at the newline matters because the scripts read one candidate per line.
    v = v.substr(0, v.find(with_descriptions ? '\n' : '\t'));
  }
}

}  // namespace

Completions matching(const std::vector<std::string>& values, std::string_view prefix) {
  Completions out;
  add_matching(out, values, prefix);
  out.directive = kCompNoFileComp;
  return out;
}

// The list is moved into the returned function, which therefore owns it and can be called long
// after the caller's vector is gone.
CompletionFunc fixed_values(std::vector<std::string> values) {
  return [values = std::move(values)](Command&, const Args&, std::string_view prefix) {
    return matching(values, prefix);
  };
}

CompletionFunc file_names() {
  return [](Command&, const Args&, std::string_view) { return Completions{{}, kCompDefault}; };
}

CompletionFunc no_candidates() {
  return [](Command&, const Args&, std::string_view) { return Completions{{}, kCompNoFileComp}; };
}

Completions complete(Command& root, const Args& words_in, bool with_descriptions) {
  Args words = words_in;
  std::string to_complete;
  // The last word is unfinished, so it must not reach find() or the parser: {"add", ""} resolves
  // "add" and completes an empty word. With no words at all, an empty word is completed at the
  // root.
  if (!words.empty()) {
    to_complete = words.back();
    words.pop_back();
  }
  Command* cmd = &root;
  Args rest;
  try {
    auto found = root.find(words);
    cmd = found.first;
    rest = found.second;
  } catch (const base::Error&) {
    // The error bit makes the scripts stop without offering anything, file names included.
    // Exceptions other than base::Error pass to the caller.
    return Completions{{}, kCompError};
  }
  // Must run before all_flags() gathers the set, so that the default help flag is among the flags
  // parsed and listed.
  cmd->init_default_help_flag();
  FlagSet flags = cmd->all_flags();

  // A flag given in the previous word that still needs its value.
  Flag* pending = nullptr;
  if (!rest.empty() && !cmd->disable_flag_parsing) {
    // After "--" a word such as "--out" is a plain positional, so it cannot be waiting for a
    // value.
    bool after_dash = std::find(rest.begin(), rest.end(), "--") != rest.end();
    if (!after_dash) pending = flag_awaiting_value(rest.back(), flags);
  }
  Args parse_words = rest;
  // A flag with its value missing would make the parse fail and send positional_words() to its
  // rougher fallback. With rest {"x", "--out"} and --out pending, only {"x"} is parsed.
  if (pending) parse_words.pop_back();
  bool dash_seen = false;
  const Args positional = positional_words(*cmd, flags, parse_words, dash_seen);

  Completions out;
  // Tested before the check for a leading "-", so that "-1" typed after a flag that needs a value
  // is completed as that value and not as a flag name.
  if (pending) {
    out = complete_flag_value(*cmd, *pending, positional, to_complete);
  } else if (!dash_seen && !cmd->disable_flag_parsing && to_complete.starts_with("-")) {
    // The first "=" separates name and value, so "--set=a=b" looks up "set" with the value prefix
    // "a=b".
    auto eq = to_complete.find('=');
    if (to_complete.starts_with("--") && eq != std::string::npos) {
      out = complete_flag_assignment(*cmd, flags, positional, to_complete, eq);
    } else {
      out = complete_flag_names(flags, to_complete);
    }
  } else {
    // Words after "--", and those of a command with flag parsing disabled, come here even when
    // they start with "-".
    out = complete_argument(*cmd, positional, to_complete);
  }
  trim_descriptions(out, with_descriptions);
  return out;
}

CommandPtr new_completion_cmd(std::string_view program, std::string_view command_line, bool hidden,
                              bool no_descriptions_default) {
  auto completion = make_command("completion");
  completion->short_help = "Generate the autocompletion script for the specified shell";
  completion->long_help = "Generate the autocompletion script for " + std::string(command_line) +
                          " for the specified shell.\n"
                          "See each sub-command's help for details on how to use the generated "
                          "script.\n";
  completion->args = no_args();
  completion->hidden = hidden;
  // Adds no candidates and keeps file names away. The shell names still appear, because
  // complete_argument() lists the subcommands before it calls this.
  completion->valid_args_function = [](Command&, const Args&, std::string_view) {
    return Completions{{}, kCompNoFileComp};
  };
  struct Shell {
    const char* name;
    std::string (*gen)(std::string_view, bool);
    const char* how;  // {cmd}: how the command is run; {prog}: the program completed
  };
  const Shell shells[] = {
      {"bash", gen_bash_completion,
       "To load completions in your current shell session:\n\n"
       "\tsource <({cmd} completion bash)\n\n"
       "To load completions for every new session, write the output to a file read by your\n"
       "shell, for example ~/.local/share/bash-completion/completions/{prog}.\n"},
      {"zsh", gen_zsh_completion,
       "To load completions in your current shell session:\n\n"
       "\tsource <({cmd} completion zsh)\n\n"
       "To load completions for every new session, write the output as \"_{prog}\" into a "
       "directory\nof your $fpath and make sure \"compinit\" runs in your ~/.zshrc.\n"},
      {"fish", gen_fish_completion,
       "To load completions in your current shell session:\n\n"
       "\t{cmd} completion fish | source\n\n"
       "To load completions for every new session, write the output to\n"
       "~/.config/fish/completions/{prog}.fish.\n"},
  };
  for (const auto& shell : shells) {
    auto sub = make_command(shell.name);
    sub->short_help = std::string("Generate the autocompletion script for ") + shell.name;
    // {cmd} and {prog} can differ: with the command line "jex package", the bash help says "source
    // <(jex package completion bash)", while the suggested file is named after the program.
    sub->long_help =
        std::string("Generate the autocompletion script for the ") + shell.name + " shell.\n\n" +
        base::replace_all(base::replace_all(shell.how, "{cmd}", command_line), "{prog}", program);
    sub->args = no_args();
    sub->disable_flags_in_use_line = true;
    sub->valid_args_function = [](Command&, const Args&, std::string_view) {
      return Completions{{}, kCompNoFileComp};
    };
    sub->flags().bool_flag("no-descriptions", "", no_descriptions_default,
                           "disable completion descriptions");
    // The generator pointer and the name are copied into the lambda, since `shells` is a local
    // array and `program` is a view that may not outlive this call. The flag is read when the
    // command runs, so a user's choice overrides the default, and it is negated because the
    // generators take "with descriptions".
    sub->run = [gen = shell.gen, prog = std::string(program)](Command& c, const Args&) {
      c.out() << gen(prog, !c.flags().get_bool("no-descriptions"));
    };
    completion->add_command(std::move(sub));
  }
  return completion;
}

// The bash script; fill() puts in the program, the function name and the completion entry.
constexpr std::string_view kBashScript = R"BASH(# bash completion for @PROG@
#
# Candidates come from "@PROG@ @ENTRY@ <words> <current word>": one per line, then a line
# ":<directive>" whose bits mean 1 error, 2 no space, 4 no file completion, 8 the candidates are
# file extensions, 16 complete directories, 32 keep the order.

__@FUNC@_complete() {
    local line="${COMP_LINE:0:COMP_POINT}"
    local IFS=$' \t\n'
    local -a words=()
    read -r -a words <<< "$line"
    local typed=""
    if [[ -n "$line" && "${line: -1}" != " " && ${#words[@]} -gt 0 ]]; then
        typed="${words[${#words[@]}-1]}"
        unset 'words[${#words[@]}-1]'
    fi
    [[ ${#words[@]} -gt 0 ]] || return 0
    # The text the shell will replace: the typed word after its last word-break character.
    local cur="$typed" i
    for (( i = ${#typed} - 1; i >= 0; i-- )); do
        if [[ "${COMP_WORDBREAKS- }" == *"${typed:i:1}"* && "${typed:i:1}" != [[:space:]] ]]; then
            cur="${typed:i+1}"
            break
        fi
    done

    local out
    out=$("${words[0]}" @ENTRY@ "${words[@]:1}" "$typed" 2>/dev/null) || return 0
    local -a comps=()
    local l
    while IFS='' read -r l; do
        comps+=("$l")
    done <<< "$out"
    [[ ${#comps[@]} -gt 0 ]] || return 0
    local last="${comps[${#comps[@]}-1]}"
    [[ "$last" == :* ]] || return 0
    local directive="${last#:}"
    unset 'comps[${#comps[@]}-1]'
    [[ "$directive" =~ ^[0-9]+$ ]] || directive=0

    COMPREPLY=()
    if (( directive & 1 )); then
        return 0
    fi
    if (( directive & 16 )); then
        local base="."
        [[ ${#comps[@]} -gt 0 && -n "${comps[0]}" ]] && base="${comps[0]}"
        local d
        while IFS='' read -r d; do
            [[ -n "$d" ]] && COMPREPLY+=("$d")
        done < <(cd "$base" 2>/dev/null && compgen -d -- "$cur")
        compopt -o filenames 2>/dev/null
        return 0
    fi
    if (( directive & 8 )); then
        local f e
        while IFS='' read -r f; do
            [[ -n "$f" ]] || continue
            if [[ -d "$f" ]]; then
                COMPREPLY+=("$f")
                continue
            fi
            for e in "${comps[@]}"; do
                if [[ "$f" == *."$e" ]]; then
                    COMPREPLY+=("$f")
                    break
                fi
            done
        done < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
        return 0
    fi

    # The candidates are whole words; the shell replaces only the text after the last
    # word-break character ("=", ":"...), so the part before it is taken off.
    local strip="${typed:0:${#typed}-${#cur}}"
    local c
    for c in "${comps[@]}"; do
        c="${c%%$'\t'*}"
        [[ -n "$strip" ]] && c="${c#"$strip"}"
        COMPREPLY+=("$c")
    done

    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( directive & 32 )); then
        compopt -o nosort 2>/dev/null
    fi
    if [[ ${#COMPREPLY[@]} -eq 0 ]] && (( (directive & 4) == 0 )); then
        local f
        while IFS='' read -r f; do
            [[ -n "$f" ]] && COMPREPLY+=("$f")
        done < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
    fi
    return 0
}

complete -F __@FUNC@_complete @PROG@
)BASH";

// The script cuts the line at the cursor, so words after it play no part; a trailing space means
// the word being typed is empty. Bits 1, 16 and 8 are tested in that order and each returns early,
// so "no space" and "keep the order" apply to ordinary candidates only. Descriptions are cut off
// at the tab, whichever entry point was called.
std::string gen_bash_completion(std::string_view program, bool with_descriptions) {
  // With "=" among the word-break characters, typing "--color=al" makes the script's cur "al" and
  // its strip "--color=", so the candidate "--color=always" is handed to bash as "always". Passing
  // the whole word would repeat the flag name on the line.
  return fill(kBashScript, program, with_descriptions);
}

std::string gen_zsh_completion(std::string_view program, bool with_descriptions) {
  // The text begins right after the opening delimiter because compinit looks for "#compdef" on the
  // first line of a file. The closing test serves both ways of loading: run as the autoloaded
  // function, the script calls the completion at once; sourced, it registers it with compdef.
  static constexpr std::string_view kScript = R"ZSH(#compdef @PROG@
# zsh completion for @PROG@
#
# Candidates come from "@PROG@ @ENTRY@ <words> <current word>": one per line ("value" or
# "value<TAB>description"), then a line ":<directive>" whose bits mean 1 error, 2 no space, 4 no
# file completion, 8 the candidates are file extensions, 16 complete directories, 32 keep the order.

_@FUNC@() {
    local typed="${words[CURRENT]}"
    local out
    out=$("${words[1]}" @ENTRY@ "${(@)words[2,CURRENT-1]}" "$typed" 2>/dev/null) || return 1
    local -a lines
    lines=("${(@f)out}")
    (( ${#lines} > 0 )) || return 1
    local last="${lines[-1]}"
    [[ "$last" == :* ]] || return 1
    local -i directive=${last#:}
    lines=("${(@)lines[1,-2]}")

    if (( directive & 1 )); then
        return 1
    fi
    if (( directive & 16 )); then
        if (( ${#lines} > 0 )) && [[ -n "${lines[1]}" ]]; then
            _files -W "${lines[1]}" -/
        else
            _files -/
        fi
        return
    fi
    if (( directive & 8 )); then
        local -a globs
        local e
        for e in "${lines[@]}"; do
            globs+=("*.${e}")
        done
        _files -g "(${(j:|:)globs})"
        return
    fi

    local -a described
    local l name desc
    for l in "${lines[@]}"; do
        [[ -n "$l" ]] || continue
        name="${l%%$'\t'*}"
        desc=""
        [[ "$l" == *$'\t'* ]] && desc="${l#*$'\t'}"
        name="${name//:/\\:}"
        if [[ -n "$desc" ]]; then
            described+=("${name}:${desc}")
        else
            described+=("${name}")
        fi
    done

    if (( ${#described} == 0 )); then
        if (( (directive & 4) == 0 )); then
            _files
        fi
        return
    fi
    local -a opts
    (( directive & 2 )) && opts+=(-S '')
    if (( directive & 32 )); then
        _describe -V -t completions 'completions' described "${opts[@]}"
    else
        _describe -t completions 'completions' described "${opts[@]}"
    fi
}

if [[ "${funcstack[1]}" == "_@FUNC@" ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @PROG@
fi
)ZSH";
  // Colons in a value are escaped because _describe splits value from description at a colon:
  // "a:b" with the description "x" becomes "a\:b:x". For the extensions json and yaml, the file
  // pattern is "(*.json|*.yaml)".
  return fill(kScript, program, with_descriptions);
}

std::string gen_fish_completion(std::string_view program, bool with_descriptions) {
  // The current token is quoted so that an empty one is still passed as an argument. Registration
  // first erases the program's earlier completions, so loading the script again does not stack
  // them. Its -f turns off fish's own file names, which is why the function calls
  // __fish_complete_path itself when there are no candidates and bit 4 is clear. Lines are echoed
  // whole, as fish takes the text after a tab as the description.
  static constexpr std::string_view kScript = R"FISH(# fish completion for @PROG@
#
# Candidates come from "@PROG@ @ENTRY@ <words> <current word>": one per line ("value" or
# "value<TAB>description"), then a line ":<directive>" whose bits mean 1 error, 2 no space, 4 no
# file completion, 8 the candidates are file extensions, 16 complete directories, 32 keep the order.

function __@FUNC@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] @ENTRY@ $tokens[2..-1] "$current" 2>/dev/null)
    or return
    test (count $out) -gt 0; or return
    set -l last $out[-1]
    string match -q -- ':*' $last; or return
    set -l directive (string sub -s 2 -- $last)
    set -e out[-1]
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    if test (math "bitand($directive, 16)") -ne 0
        __fish_complete_directories $current
        return
    end
    if test (math "bitand($directive, 8)") -ne 0
        for f in (__fish_complete_path $current)
            for e in $out
                if string match -q -- "*.$e" $f; or test -d $f
                    echo $f
                    break
                end
            end
        end
        return
    end
    if test (count $out) -eq 0
        if test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path $current
        end
        return
    end
    for l in $out
        echo $l
    end
end

complete -c @PROG@ -e
complete -c @PROG@ -f -a '(__@FUNC@_complete)'
)FISH";
  return fill(kScript, program, with_descriptions);
}

}  // namespace cli
