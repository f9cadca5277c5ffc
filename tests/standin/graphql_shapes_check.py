"""Run inside a generated GraphQL bundle (argument: its folder): random texts of GraphQL's lexical
pieces, odd ones among them, each shaped by the server and read by graphql-core's own lexer. Prints
one JSON line: how many texts the server shaped, and those whose literals it reads otherwise than
the lexer (a shaped text the lexer refuses included)."""

import json
import os
import random
import runpy
import sys

from graphql.error import GraphQLError
from graphql.language.lexer import Lexer, TokenKind
from graphql.language.source import Source

os.chdir(sys.argv[1])
sys.path.insert(0, sys.argv[1])
shaped = runpy.run_path("server.py", run_name="graphql_shapes_check")["_shaped"]
KINDS = {TokenKind.INT: "int", TokenKind.FLOAT: "float", TokenKind.STRING: "string"}
PIECES = (
    ["{", "}", "(", ")", ":", "$", "!", "=", "@", "[", "]", "|", "&", "...", "..", ".", " ", ",", "\n", "\t"]
    + ["\ufeff", "\u2028", "\x01", "#", '#c 1 "x"\n', "a", "b1", "_x", "e", "E", "'", "%"]
    + ["0", "1", "-", "12", "-3", "01", "1.5", "1.", ".5", "1e5", "1E-2", "2e"]
    + ['"s"', '""', '"""', '"a\\n"', '"\\u0041"', '"é"', '"#{"', '"tab\t"']
)


def literals(text):
    """[(kind, value, offset)] of the lexer's literals."""
    lexer, out = Lexer(Source(text)), []
    while True:
        token = lexer.next_token()
        if token.kind == TokenKind.EOF:
            return out
        if token.kind in KINDS:
            out.append((KINDS[token.kind], token.value, token.start))


rng = random.Random(7)
accepted, differ = 0, []
for _ in range(30000):
    text = "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 12)))
    found = shaped(text)
    if found is None:
        continue
    accepted += 1
    try:
        expected = literals(text)
    except GraphQLError:
        expected = None
    if expected != [(kind, value, start) for (kind, value), start in zip(found[1], found[2])]:
        differ.append(text)
print(json.dumps({"accepted": accepted, "differ": differ[:20]}))
