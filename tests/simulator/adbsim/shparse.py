"""Parser for the POSIX shell command lines that adb hands to the phone.

Covers what tools send through `adb shell`: quoting (single, double,
backslash), parameter expansion ($NAME, ${NAME}, $?), sequences (; and line
feeds), && and ||, pipelines, `!`, comments, and redirections with an
optional descriptor number (<, >, >>, >&, <&). Anything else a real shell
would accept (command substitution, if/for/while, subshells, here-documents)
raises Unsupported, so a test never passes on a line the simulator misread.

A word is a list of parts (kind, text, quoted) with kind "lit" or "var".
"""


class SyntaxErr(Exception):
    """The line is not valid shell; the text is the phone shell's message."""


class Unsupported(Exception):
    """Valid shell that the simulator does not interpret."""


OPERATORS = ("&&", "||", ";;", ">>", ">&", "<&", "<>", ">|", "|", "&", ";", "<", ">", "(", ")")
RESERVED = {"if", "then", "else", "elif", "fi", "do", "done", "case", "esac", "while", "until",
            "for", "in", "{", "}", "function", "select", "[["}
NAME_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"


class Token:
    def __init__(self, kind, value, parts=None):
        self.kind = kind  # "word", "op", "io" (a descriptor number before a redirection)
        self.value = value
        self.parts = parts or []

    def __repr__(self):
        return f"Token({self.kind}, {self.value!r})"


def _read_var(line, i, quoted, parts):
    """Reads a parameter after "$" at line[i]; returns the next index."""
    if i >= len(line):
        parts.append(("lit", "$", quoted))
        return i
    c = line[i]
    if c == "{":
        end = line.find("}", i)
        if end < 0:
            raise SyntaxErr("syntax error: '${' unmatched")
        name = line[i + 1:end]
        if not name or not all(ch in NAME_CHARS for ch in name) and name not in ("?", "$", "#"):
            raise Unsupported(f"parameter expansion ${{{name}}}")
        parts.append(("var", name, quoted))
        return end + 1
    if c == "(":
        raise Unsupported("command substitution $(...)")
    if c in "?$#!0123456789":
        parts.append(("var", c, quoted))
        return i + 1
    if c in NAME_CHARS:
        j = i
        while j < len(line) and line[j] in NAME_CHARS:
            j += 1
        parts.append(("var", line[i:j], quoted))
        return j
    parts.append(("lit", "$", quoted))
    return i


def tokenize(line):
    tokens = []
    i = 0
    n = len(line)
    while i < n:
        c = line[i]
        if c in " \t":
            i += 1
            continue
        if c == "\n":
            tokens.append(Token("op", ";"))
            i += 1
            continue
        if c == "#":
            end = line.find("\n", i)
            i = n if end < 0 else end
            continue
        op = next((o for o in OPERATORS if line.startswith(o, i)), None)
        if op:
            tokens.append(Token("op", op))
            i += len(op)
            continue
        parts = []
        raw_start = i
        while i < n:
            c = line[i]
            if c in " \t\n" or any(line.startswith(o, i) for o in OPERATORS):
                break
            if c == "\\":
                if i + 1 < n:
                    if line[i + 1] != "\n":
                        parts.append(("lit", line[i + 1], True))
                    i += 2
                else:
                    i += 1
            elif c == "'":
                end = line.find("'", i + 1)
                if end < 0:
                    raise SyntaxErr("syntax error: unterminated quoted string")
                parts.append(("lit", line[i + 1:end], True))
                # An empty quoted string still makes a word.
                i = end + 1
            elif c == '"':
                i += 1
                buf = []
                while True:
                    if i >= n:
                        raise SyntaxErr("syntax error: unterminated quoted string")
                    c = line[i]
                    if c == '"':
                        i += 1
                        break
                    if c == "\\" and i + 1 < n and line[i + 1] in '$`"\\\n':
                        if line[i + 1] != "\n":
                            buf.append(line[i + 1])
                        i += 2
                    elif c == "$":
                        if buf:
                            parts.append(("lit", "".join(buf), True))
                            buf = []
                        i = _read_var(line, i + 1, True, parts)
                    elif c == "`":
                        raise Unsupported("command substitution `...`")
                    else:
                        buf.append(c)
                        i += 1
                parts.append(("lit", "".join(buf), True))
            elif c == "$":
                i = _read_var(line, i + 1, False, parts)
            elif c == "`":
                raise Unsupported("command substitution `...`")
            else:
                parts.append(("lit", c, False))
                i += 1
        raw = line[raw_start:i]
        if raw.isdigit() and i < n and line[i] in "<>":
            tokens.append(Token("io", raw))
        else:
            tokens.append(Token("word", raw, parts))
    return tokens


class Redirect:
    def __init__(self, fd, op, target):
        self.fd = fd
        self.op = op  # "<", ">", ">>", ">&", "<&", "<>"
        self.target = target  # a word


class Simple:
    def __init__(self):
        self.assignments = []  # (name, word)
        self.words = []
        self.redirects = []


class Pipeline:
    def __init__(self, commands, negate):
        self.commands = commands
        self.negate = negate


class AndOr:
    def __init__(self, first):
        self.first = first
        self.rest = []  # (operator, pipeline)


def _is_assignment(token):
    name, eq, _ = token.value.partition("=")
    return (eq and name and name[0] not in "0123456789" and all(ch in NAME_CHARS for ch in name)
            and token.parts and token.parts[0][0] == "lit" and not token.parts[0][2])


class Parser:
    def __init__(self, line):
        self.tokens = tokenize(line)
        self.pos = 0

    def peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else None

    def take(self):
        token = self.peek()
        self.pos += 1
        return token

    def parse(self):
        """Returns a list of (AndOr, background) for the whole line."""
        items = []
        while True:
            while self.peek() and self.peek().kind == "op" and self.peek().value == ";":
                if not items:
                    raise SyntaxErr("syntax error: unexpected ';'")
                self.take()
            if self.peek() is None:
                return items
            node = self.and_or()
            token = self.peek()
            background = False
            if token and token.kind == "op" and token.value in (";", "&"):
                background = token.value == "&"
                self.take()
            elif token is not None:
                raise SyntaxErr(f"syntax error: unexpected '{token.value}'")
            items.append((node, background))

    def and_or(self):
        node = AndOr(self.pipeline())
        while self.peek() and self.peek().kind == "op" and self.peek().value in ("&&", "||"):
            op = self.take().value
            while self.peek() and self.peek().kind == "op" and self.peek().value == ";":
                raise SyntaxErr(f"syntax error: unexpected ';'")
            node.rest.append((op, self.pipeline()))
        return node

    def pipeline(self):
        negate = False
        token = self.peek()
        if token and token.kind == "word" and token.value == "!":
            self.take()
            negate = True
        commands = [self.simple()]
        while self.peek() and self.peek().kind == "op" and self.peek().value == "|":
            self.take()
            commands.append(self.simple())
        return Pipeline(commands, negate)

    def simple(self):
        command = Simple()
        while True:
            token = self.peek()
            if token is None:
                break
            if token.kind == "io" or (token.kind == "op" and token.value in ("<", ">", ">>", ">&", "<&", "<>", ">|")):
                fd = None
                if token.kind == "io":
                    fd = int(self.take().value)
                    token = self.peek()
                op = self.take().value
                target = self.take()
                if target is None or target.kind != "word":
                    raise SyntaxErr(f"syntax error: unexpected {'newline' if target is None else repr(target.value)}")
                if op == ">|":
                    op = ">"
                if fd is None:
                    fd = 0 if op in ("<", "<&", "<>") else 1
                command.redirects.append(Redirect(fd, op, target.parts))
                continue
            if token.kind == "op":
                if token.value in ("(", ")", ";;"):
                    raise Unsupported(f"'{token.value}' (subshells and case)")
                break
            if not command.words and token.value in RESERVED and not any(p[2] for p in token.parts):
                raise Unsupported(f"the reserved word '{token.value}'")
            self.take()
            if not command.words and _is_assignment(token):
                name, _, _ = token.value.partition("=")
                parts = _drop_prefix(token.parts, len(name) + 1)
                command.assignments.append((name, parts))
            else:
                command.words.append(token.parts)
        if not command.words and not command.assignments and not command.redirects:
            token = self.peek()
            raise SyntaxErr(f"syntax error: unexpected {'end of line' if token is None else repr(token.value)}")
        return command


def _drop_prefix(parts, count):
    out = []
    for kind, text, quoted in parts:
        if count > 0 and kind == "lit":
            take = min(count, len(text))
            text = text[take:]
            count -= take
            if not text:
                continue
        out.append((kind, text, quoted))
    return out


def parse(line):
    return Parser(line).parse()
