// Small programs with the console output they must produce, and programs
// that must fail with a given message at a given place.
#include "ScriptHost.h"

#include <gtest/gtest.h>

namespace kalvo::script {
namespace {

// One program and the whole console output it must print; the name also becomes the test's name.
struct Case {
    const char* name;
    // Traces: in RecordsAreCopiedOnAssignment, Sum gets a copy of a (x 6, y 2), sets y to 100 and
    // returns 106, while a.y stays 2. In SetsOfEnumsCharsAndRanges, [1, 3..5] * [4..31] keeps only
    // 4 and 5. In ExceptionsAndFinally, break inside try leaves the loop at i = 2 but still runs
    // finally, giving f1f2.
    const char* source;
    // Compared exactly, so every newline from Writeln must be there and no other text may follow.
    const char* expected;
};

using test::runMain;

// Each program checks one area of the language or library. Traces: in Precedence, shl, shr, div,
// mod and and bind like multiplication, so 7 mod 3 + 1 shl 4 shr 2 is 1 + 4 = 5, -2 * -3 - 10 div
// 3 mod 2 is 6 - 1 = 5, and 6 and 3 or 8 xor 1 is (2 or 8) xor 1 = 11. In
// Int64WrapsAndMixedArithmetic, div and mod truncate toward zero: -7 div 2 is -3 and -7 mod 2 is
// -1.
const Case kPrograms[] = {
    {"Precedence",
     R"(procedure main;
begin
  Console.Writeln(IntToStr(2 + 3 * 4));
  Console.Writeln(IntToStr((2 + 3) * 4));
  Console.Writeln(IntToStr(-2 * -3 - 10 div 3 mod 2));
  Console.Writeln(IntToStr(7 mod 3 + 1 shl 4 shr 2));
  Console.Writeln(BoolToStr(1 < 2 = true, True));
  Console.Writeln(BoolToStr(not false and (3 > 2) or false, True));
  Console.Writeln(IntToStr(6 and 3 or 8 xor 1));
  Console.Writeln(FloatToStr(7 / 2));
  Console.Writeln(IntToStr(not 0));
  Console.Writeln(IntToStr($FF + $10));
end;)",
     "14\n20\n5\n5\nTrue\nTrue\n11\n3.5\n-1\n271\n"},
    {"Int64WrapsAndMixedArithmetic",
     R"(procedure main;
var i: Int64; d: Double;
begin
  i := 9223372036854775807;
  i := i + 1;
  Console.Writeln(IntToStr(i));
  d := 3;
  Console.Writeln(FloatToStr(d + 0.5));
  Console.Writeln(FloatToStr(2 * 1.25));
  Console.Writeln(IntToStr(-7 div 2) + ' ' + IntToStr(-7 mod 2));
end;)",
     "-9223372036854775808\n3.5\n2.5\n-3 -1\n"},
    {"ControlFlow",
     R"(procedure main;
var i, n: Integer; s: string; c: Char;
begin
  for i := 1 to 5 do begin
    if i = 2 then continue;
    if i = 5 then break;
    s := s + IntToStr(i);
  end;
  for i := 3 downto 1 do s := s + IntToStr(i);
  n := 0;
  while n < 3 do n := n + 1;
  repeat n := n - 1; until n = 0;
  s := s + '|' + IntToStr(n);
  for i := 5 to 1 do s := s + 'never';
  for c := 'x' to 'z' do s := s + c;
  Console.Writeln(s);
end;)",
     "134321|0xyz\n"},
    {"CaseWithRangesListsAndElse",
     R"(function Kind(v: Integer): string;
begin
  case v of
    0: Result := 'zero';
    1, 2, 3: Result := 'small';
    4..9: Result := 'digit';
  else
    Result := 'big';
  end;
end;
procedure main;
var c: Char;
begin
  Console.Writeln(Kind(0) + ' ' + Kind(2) + ' ' + Kind(9) + ' ' + Kind(10));
  c := 'q';
  case c of 'a'..'m': Console.Writeln('first'); 'n'..'z': Console.Writeln('second'); end;
end;)",
     "zero small digit big\nsecond\n"},
    {"StringsAndRoutines",
     R"(procedure main;
var s: string;
begin
  s := 'It''s' + #32 + 'ok'#33;
  Console.Writeln(s + ' ' + IntToStr(Length(s)));
  Console.Writeln(Copy('abcdef', 2, 3) + Copy('abc', 0, 2) + Copy('abc', 5, 1) + '.');
  Console.Writeln(IntToStr(Pos('cd', 'abcdef')) + IntToStr(Pos('x', 'abc')));
  Console.Writeln('[' + Trim('  a b  ') + ']' + UpperCase('MiXeD') + LowerCase('MiXeD'));
  Console.Writeln(IntToHex(255, 4) + ' ' + IntToHex(-1, 2));
  Console.Writeln(IntToStr(StrToInt(' 42') + StrToInt('$10')) + ' ' + IntToStr(StrToIntDef('x', -1)));
  Console.Writeln(FloatToStr(StrToFloat('1.5e3')) + ' ' + FloatToStr(0.1) + ' ' + FloatToStr(-1.5E-7));
  s := 'hello';
  s[1] := 'J';
  Console.Writeln(s + ' ' + s[2] + IntToStr(Ord(s[5])) + Chr(65));
  Console.Writeln(Format('%d|%5d|%-4s|%.3f|%x|%s|%8.2f|%%|%.2e', [42, 7, 'ab', 2.0, 255, 'z', -3.14159, 12345.678]));
  Console.Writeln(Format('%2:s%1:s%0:s %3:n', ['a', 'b', 'c', 1234567.891]));
end;)",
     "It's ok! 8\nbcdab.\n30\n[a b]MIXEDmixed\n00FF FFFFFFFFFFFFFFFF\n58 -1\n1500 0.1 "
     "-1.5E-7\nJello e111A\n"
     "42|    7|ab  |2.000|FF|z|   -3.14|%|1.2E+004\ncba 1,234,567.89\n"},
    {"NumbersAndDates",
     R"(procedure main;
var d: Double; i: Integer;
begin
  Console.Writeln(IntToStr(Round(2.5)) + IntToStr(Round(3.5)) + IntToStr(Round(-2.5)) + ' ' +
    IntToStr(Trunc(-2.7)) + ' ' + IntToStr(Abs(-3)) + ' ' + FloatToStr(Abs(-1.25)) + ' ' + FloatToStr(Sqrt(6.25)));
  d := 45000 + (13 * 3600 + 5 * 60 + 9.25) / 86400;
  Console.Writeln(FormatDateTime('yyyy-mm-dd hh:nn:ss.zzz ddd', d));
  Console.Writeln(FormatDateTime('d/m/yy h:mm am/pm "at" dddd', d));
  for i := 1 to 1000 do
    if (Random(6) < 0) or (Random(6) > 5) or (Random >= 1.0) then Console.Writeln('out of range');
  if Abs(Now - 45000) > 1 then Console.Writeln('now');
end;)",
     "24-2 -2 3 1.25 2.5\n2023-03-15 13:05:09.250 Wed\n15/3/23 1:05 pm at Wednesday\nnow\n"},
    {"VarParametersAndRecursion",
     R"(procedure Swap(var a, b: Integer);
var t: Integer;
begin
  t := a; a := b; b := t;
end;
procedure Append(var s: string; const tail: string);
begin
  s := s + tail;
end;
function Fact(n: Integer): Int64;
begin
  if n <= 1 then Result := 1 else Result := n * Fact(n - 1);
end;
function Ack(m, n: Integer): Integer;
begin
  if m = 0 then Exit(n + 1);
  if n = 0 then Exit(Ack(m - 1, 1));
  Ack := Ack(m - 1, Ack(m, n - 1));
end;
procedure main;
var x, y: Integer; s: string; a: array[0..2] of Integer;
begin
  x := 1; y := 2;
  Swap(x, y);
  a[0] := 5; a[2] := 9;
  Swap(a[0], a[2]);
  s := 'a';
  Append(s, 'b'); Append(s, 'c');
  Inc(x); Dec(y, 5); Inc(a[1], 3);
  Console.Writeln(IntToStr(x) + IntToStr(y) + s + IntToStr(a[0]) + IntToStr(a[1]) + IntToStr(a[2]));
  Console.Writeln(IntToStr(Fact(20)) + ' ' + IntToStr(Ack(2, 3)));
end;)",
     "3-4abc935\n2432902008176640000 9\n"},
    {"ArraysAreValues",
     R"(type TRow = array[1..3] of Integer;
var grid: array[1..2, 1..3] of Integer;
procedure main;
var a, b: TRow; d: array of string; i, j, sum: Integer;
begin
  a[1] := 1; b := a; b[1] := 2;
  Console.Writeln(IntToStr(a[1]) + IntToStr(b[1]) + IntToStr(Low(a)) + IntToStr(High(a)));
  for i := 1 to 2 do for j := 1 to 3 do grid[i, j] := i * 10 + j;
  sum := 0;
  for i := 1 to 2 do for j := 1 to 3 do sum := sum + grid[i][j];
  SetLength(d, 2); d[1] := 'x';
  Console.Writeln(IntToStr(sum) + ' ' + IntToStr(Length(d)) + d[1]);
end;)",
     "1213\n102 2x\n"},
    {"ExceptionsAndFinally",
     R"(procedure Risky(n: Integer);
begin
  if n > 1 then raise Exception.Create('too big: ' + IntToStr(n));
end;
procedure main;
var log: string; i: Integer;
begin
  try
    try
      Risky(5);
      log := log + 'not here';
    finally
      log := log + 'finally;';
    end;
  except
    on E: Exception do log := log + E.Message + ';';
  end;
  try
    i := StrToInt('zz');
  except
    on E: EDivByZero do log := log + 'wrong;';
    on E: EConvertError do log := log + E.ClassName + ';';
  end;
  try
    try
      raise EConvertError.Create('inner');
    except
      log := log + 'handled;';
      raise;
    end;
  except
    on E: Exception do log := log + 're-raised ' + E.Message + ';';
  end;
  for i := 1 to 3 do
    try
      if i = 2 then break;
    finally
      log := log + 'f' + IntToStr(i);
    end;
  Console.Writeln(log);
end;)",
     "finally;too big: 5;EConvertError;handled;re-raised inner;f1f2\n"},
    {"GlobalsConstsAndMainBlock",
     R"(uses Classes, SysUtils;
const Greeting = 'hi'; Twice = 2 * 21;
var counter: Integer = 40; started: Boolean;
procedure Bump;
begin
  counter := counter + 1;
end;
procedure main;
begin
  Bump;
  Console.Writeln(Greeting + ' ' + IntToStr(counter) + ' ' + IntToStr(Twice) + ' ' + BoolToStr(started, True));
end;
begin
  started := True;
  Bump;
end.)",
     "hi 42 42 True\n"},
    {"CaseInsensitiveNamesAndComments",
     R"(PROCEDURE Main;
VAR MyVar: INTEGER; { brace comment }
BEGIN
  (* star comment *)
  myvar := 3; // line comment
  CONSOLE.WRITELN(inttostr(MYVAR));
END;)",
     "3\n"},
    {"ShortCircuitAndInSets",
     R"(function Fails: Boolean;
begin
  raise Exception.Create('evaluated');
end;
procedure main;
var c: Char; n: Integer;
begin
  if False and Fails then Console.Writeln('no');
  if True or Fails then Console.Writeln('short');
  c := 'x'; n := 7;
  if (c in ['a'..'z']) and not (n in [1, 2, 8..10]) then Console.Writeln('sets');
end;)",
     "short\nsets\n"},
    {"CharArgumentsAndPascalRounding",
     R"(procedure main;
var a, b: Char;
begin
  a := 'a'; b := 'b';
  Console.Writeln(IntToStr(Pos('a', 'b')) + IntToStr(Pos(a, b)) + IntToStr(Pos(b, b)) + IntToStr(Pos('c', 'abc')));
  Console.Writeln(Format('[%*d|%-*d|%.*f|%*.*f]', [5, 1, 3, 2, 1, 2.25, 6, 2, 0.125]));
  Console.Writeln(Format('%.0f %.0f %.0f %.1f %.2f %.0n %.2e', [2.5, -2.5, 3.5, 0.25, 1.005, 1234567.5, 1.25]));
end;)",
     "0013\n[    1|2  |2.3|  0.13]\n3 -3 4 0.3 1.00 1,234,568 1.3E+000\n"},
    // Editors may save UTF-8 with a byte-order mark first.
    {"ByteOrderMark", "\xEF\xBB\xBFprocedure main;\nbegin\n  Console.Writeln('bom');\nend;",
     "bom\n"},
    {"RecordsAreCopiedOnAssignment",
     R"(type TPoint = record x, y: Integer; name: string; end;
  TLine = record a, b: TPoint; end;
var pts: array[1..2] of TPoint;
procedure Move(var p: TPoint; dx: Integer);
begin
  p.x := p.x + dx;
end;
function Sum(p: TPoint): Integer;
begin
  p.y := 100;
  Result := p.x + p.y;
end;
procedure main;
var a, b: TPoint; l: TLine;
begin
  a.x := 1; a.y := 2; a.name := 'a';
  b := a;
  b.x := 10; b.name := 'b';
  Move(a, 5);
  pts[2] := b;
  pts[2].y := 7;
  Move(pts[1], 3);
  Console.Writeln(a.name + IntToStr(a.x) + IntToStr(a.y) + ' ' + b.name + IntToStr(b.x) + IntToStr(b.y));
  Console.Writeln(IntToStr(pts[1].x) + ' ' + IntToStr(pts[2].y) + ' ' + IntToStr(b.y) + ' ' + IntToStr(Sum(a)) + ' ' + IntToStr(a.y));
  l.b.x := 4; l.a := l.b; l.b.x := 5;
  Console.Writeln(IntToStr(l.a.x) + IntToStr(l.b.x));
end;)",
     "a62 b102\n3 7 2 106 2\n45\n"},
    {"EnumerationsOrdinalsAndCase",
     R"(type TState = (Idle, Ramping, Holding, Done);
function Name(s: TState): string;
begin
  case s of
    Idle: Result := 'idle';
    Ramping, Holding: Result := 'busy';
  else
    Result := 'done';
  end;
end;
procedure main;
var s: TState; t: string;
begin
  s := Idle;
  while s < Done do begin
    t := t + Name(s) + IntToStr(Ord(s)) + ' ';
    s := Succ(s);
  end;
  Console.Writeln(t + Name(s));
  Console.Writeln(IntToStr(Ord(Low(TState))) + IntToStr(Ord(High(s))) + IntToStr(Ord(Pred(Done))) + BoolToStr(Holding > Ramping, True));
  t := '';
  for s := Ramping to High(TState) do t := t + Name(s)[1];
  Console.Writeln(t);
end;)",
     "idle0 busy1 busy2 done\n032True\nbbd\n"},
    {"SetsOfEnumsCharsAndRanges",
     R"(type TFlag = (fRun, fFault, fLocal); TFlags = set of TFlag;
procedure main;
var f: TFlags; digits, vowels: set of Char; c: Char; n: Integer; small: set of 0..31; t: string;
begin
  f := [fRun];
  f := f + [fLocal];
  if (fLocal in f) and not (fFault in f) then t := 'local ';
  f := f - [fRun];
  if f = [fLocal] then t := t + 'only ';
  digits := ['0'..'9'];
  vowels := ['a', 'e', 'i', 'o', 'u'];
  for c := 'a' to 'f' do if c in vowels then t := t + c;
  if '7' in digits then t := t + ' digit';
  if not ('x' in digits) then t := t + ' letter';
  small := [1, 3..5] * [4..31];
  for n := 0 to 31 do if n in small then t := t + ' ' + IntToStr(n);
  if [] = f * [fRun] then t := t + ' empty';
  f := [fRun, fFault] - [fRun] + [fLocal];
  if f = [fFault, fLocal] then t := t + ' lists';
  if ([fLocal] <= f) and not (f >= [fRun, fLocal]) then t := t + ' subset';
  Console.Writeln(t);
end;)",
     "local only ae digit letter 4 5 empty lists subset\n"},
    {"NestedRoutinesReachTheirParents",
     R"(function Total(n: Integer): Integer;
var sum: Integer;
  procedure Add(v: Integer);
  begin
    sum := sum + v;
  end;
  procedure AddUpTo(k: Integer);
    procedure Step;
    begin
      Add(k);
      k := k - 1;
    end;
  begin
    while k > 0 do Step;
  end;
begin
  sum := 0;
  AddUpTo(n);
  Add(1000);
  Result := sum;
end;
procedure Scale(var x: Integer);
  procedure Twice;
  begin
    x := x * 2;
  end;
begin
  Twice; Twice;
end;
function Fib(n: Integer): Integer;
  function Inner(k: Integer): Integer;
  begin
    if k < 2 then Result := k else Result := Fib(k - 1) + Inner(k - 2);
  end;
begin
  Result := Inner(n);
end;
procedure main;
var v: Integer;
begin
  v := 3;
  Scale(v);
  Console.Writeln(IntToStr(Total(4)) + ' ' + IntToStr(v) + ' ' + IntToStr(Fib(10)));
end;)",
     "1010 12 55\n"},
    {"IntegerTypesWrapToTheirWidth",
     R"(type TReg = record lo: Byte; hi: Word; end;
function Wide: Word;
begin
  Result := 70000;
end;
procedure Bump(var x: Byte);
begin
  x := x + 1;
end;
procedure main;
var i: Integer; w: Word; b: Byte; c: Cardinal; s: SmallInt; big: Int64; r: TReg; a: array[1..2] of Byte;
begin
  i := MaxInt; i := i + 1;
  w := 65535; w := w + 1;
  b := 250; Inc(b, 10);
  c := 0; c := c - 1;
  s := 32767; Inc(s);
  big := MaxInt; big := big + 1;
  Console.Writeln(IntToStr(i) + ' ' + IntToStr(w) + ' ' + IntToStr(b) + ' ' + IntToStr(c) + ' ' + IntToStr(s) + ' ' + IntToStr(big));
  i := 2147483647 * 2;
  b := 255; b := b * b;
  Console.Writeln(IntToStr(i) + ' ' + IntToStr(b) + ' ' + IntToStr(High(Word)) + ' ' + IntToStr(Low(Integer)) + ' ' + IntToStr(Succ(b)));
  r.lo := 300; r.hi := -1; a[2] := 256 + 7; b := 255; Bump(b);
  Console.Writeln(IntToStr(r.lo) + ' ' + IntToStr(r.hi) + ' ' + IntToStr(a[2]) + ' ' + IntToStr(Wide) + ' ' + IntToStr(b));
  i := MaxInt; c := 4294967295; w := 65535;
  Console.Writeln(BoolToStr(i + 1 < 0, True) + ' ' + IntToStr(i * 2) + ' ' + IntToStr(c + 1) + ' ' + IntToStr(w + w) + ' ' + IntToStr(big + i) + ' ' + IntToStr(c + i));
end;)",
     "-2147483648 0 4 4294967295 -32768 2147483648\n-2 1 65535 -2147483648 2\n44 65535 7 4464 0\n"
     "True -2 0 131070 4294967295 6442450942\n"},
    {"LibraryConversionsStringsAndDates",
     R"(procedure main;
var s: string; y, m, d, h, n, sec, ms: Integer; dt: TDateTime;
begin
  Str(42, s); Console.Writeln('[' + s + ']');
  Str(3.14159:8:2, s); Console.Writeln('[' + s + ']');
  Str(7:4, s); Console.Writeln('[' + s + ']');
  Console.Writeln(BoolToStr(StrToBool('TRUE'), True) + BoolToStr(StrToBool('0'), True) +
    BoolToStr(StrToBool(' false '), True) + BoolToStr(StrToBool('-1'), True));
  Console.Writeln(UpCase('a') + UpCase('Z') + UpCase('1'));
  Console.Writeln(StringReplace('a-b-c', '-', '+', []) + ' ' + StringReplace('a-b-c', '-', '', [rfReplaceAll]) +
    ' ' + StringReplace('Volt volt VOLT', 'volt', 'V', [rfReplaceAll, rfIgnoreCase]));
  Console.Writeln(IntToStr(Floor(-2.5)) + ' ' + IntToStr(Ceil(-2.5)) + ' ' + IntToStr(Floor(2.0)) + ' ' +
    IntToStr(Ceil(2.0001)) + ' ' + IntToStr(Floor(7)));
  Console.Writeln(IntToStr(Succ(9)) + Pred('b') + IntToStr(Pred(0)));
  dt := EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 9, 250);
  DecodeDate(dt, y, m, d);
  DecodeTime(dt, h, n, sec, ms);
  Console.Writeln(IntToStr(y) + '/' + IntToStr(m) + '/' + IntToStr(d) + ' ' + IntToStr(h) + ':' +
    IntToStr(n) + ':' + IntToStr(sec) + '.' + IntToStr(ms));
  Console.Writeln(DateToStr(dt) + '|' + TimeToStr(dt) + '|' + DateTimeToStr(dt) + '|' +
    DateTimeToStr(EncodeDate(2024, 3, 1)));
  Console.Writeln(FormatFloat('0.0 "V"', 229.96) + ' ' + FloatToStrF(1234.5678, ffNumber, 15, 1));
end;)",
     "[42]\n[    3.14]\n[   7]\nTrueFalseFalseTrue\nAZ1\na+b-c abc V V V\n-3 -2 2 3 7\n10a-1\n"
     "2024/2/29 13:5:9.250\n29-02-2024|13:05:09|29-02-2024 13:05:09|01-03-2024\n230.0 V 1,234.6\n"},
    {"ValReportsTheFirstBadCharacter",
     R"(procedure main;
var i, code: Integer; d: Double;
  procedure AsInt(const s: string);
  begin
    Val(s, i, code);
    Console.Writeln(s + ' -> ' + IntToStr(i) + ' ' + IntToStr(code));
  end;
  procedure AsFloat(const s: string);
  begin
    Val(s, d, code);
    Console.Writeln(s + ' -> ' + FloatToStr(d) + ' ' + IntToStr(code));
  end;
begin
  AsInt('123'); AsInt(' -7'); AsInt('12x'); AsInt(''); AsInt('$1F'); AsInt('1.5');
  AsFloat('1.5e3'); AsFloat('1.5e'); AsFloat('.5'); AsFloat('abc');
end;)",
     "123 -> 123 0\n -7 -> -7 0\n12x -> 0 3\n -> 0 1\n$1F -> 31 0\n1.5 -> 0 2\n"
     "1.5e3 -> 1500 0\n1.5e -> 0 5\n.5 -> 0.5 0\nabc -> 0 1\n"},
    {"SetLengthGivesEmptyElements",
     R"(type TP = record x: Integer; end;
procedure main;
var ps: array of TP; ns: array of Integer; i: Integer;
begin
  SetLength(ns, 3); SetLength(ps, 2);
  ps[1].x := ns[2] + 5;
  for i := 0 to 2 do ns[i] := ns[i] + i;
  Console.Writeln(IntToStr(ps[0].x) + IntToStr(ps[1].x) + IntToStr(ns[2]));
end;)",
     "052\n"},
};

// Runs the same check once for each entry of kPrograms.
class Programs : public ::testing::TestWithParam<Case> {};

// In IntegerTypesWrapToTheirWidth, a stored value wraps to its variable's width: Byte 250 plus 10
// is 260 - 256 = 4, r.lo := 300 keeps 44, and the Word result 70000 reads back as 4464.
// Expressions are wider than their operands: with w = 65535, w + w prints 131070, and Cardinal
// 4294967295 plus Integer 2147483647 prints 6442450942. Only an Integer product such as 2147483647
// * 2 wraps, to -2.
TEST_P(Programs, PrintExpectedOutput) {
    // Round rounds halves to even (2.5 gives 2, 3.5 gives 4, -2.5 gives -2), while Format's %.0f
    // in CharArgumentsAndPascalRounding rounds halves away from zero, 2.5 to 3 and -2.5 to -3. In
    // ValReportsTheFirstBadCharacter the code is the 1-based position of the first bad character:
    // '12x' gives 3, '1.5' read as an integer gives 2, and an empty string gives 1.
    EXPECT_EQ(runMain(GetParam().source), GetParam().expected);
}

// Each case's name becomes its test name, so the names must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Language, Programs, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// One program that must fail, with the kind of failure and the place it must report.
struct ErrorCase {
    const char* name;
    const char* source;
    // Compile cases fail before main starts; Runtime cases fail while it runs. The same fault can
    // fall on either side: 1 div 0 and Pred(A) have constant operands and are refused at compile
    // time, while 10 div z and Succ(s) fail only at run time.
    ScriptError::Kind kind;
    const char* message; // a part of it
    // Rows and columns count from 1. NoMain expects 0 for both, since a missing main belongs to no
    // place in the source.
    int row;
    // The column is where the offending token starts: "  i := 10 div z;" reports 11, where div
    // begins; "  a[4] := 1;" reports 4, the bracket; "  s := 'a' + i;" reports 12, the plus sign.
    int col;
};

// More traces: UnterminatedString points at the opening quote, column 19 of "
// Console.Writeln('abc);". ErrorAfterByteOrderMark counts from the 'p' after the mark, so x sits
// at column 23. UnhandledRaiseInCallee reports the raise inside Deep at row 3, not the call in
// main. SetRangeBelowZero points at n, column 9, inside the brackets, while SetElementAbove255
// points at the start of the assignment, column 3.
const ErrorCase kErrors[] = {
    {"UndeclaredIdentifier", "procedure main;\nbegin\n  x := 1;\nend;", ScriptError::Compile,
     "Undeclared identifier: 'x'", 3, 3},
    {"MissingSemicolon", "procedure main;\nvar i: Integer;\nbegin\n  i := 1\n  i := 2;\nend;",
     ScriptError::Compile, "';' expected", 5, 3},
    {"UnterminatedString", "procedure main;\nbegin\n  Console.Writeln('abc);\nend;",
     ScriptError::Compile, "Unterminated string", 3, 19},
    {"UnterminatedComment", "procedure main;\n{ never closed\nbegin end;", ScriptError::Compile,
     "Unterminated comment", 2, 1},
    {"WrongArgumentCount",
     "procedure P(a: Integer);\nbegin end;\nprocedure main;\nbegin\n  P(1, 2);\nend;",
     ScriptError::Compile, "Wrong number of arguments", 5, 3},
    {"VarArgumentNeedsVariable", "procedure main;\nbegin\n  Inc(3);\nend;", ScriptError::Compile,
     "Variable required", 3, 7},
    {"UnknownHostMember", "procedure main;\nbegin\n  Console.Print('x');\nend;",
     ScriptError::Compile, "Unknown member 'Print'", 3, 11},
    {"BreakOutsideLoop", "procedure main;\nbegin\n  break;\nend;", ScriptError::Compile,
     "outside a loop", 3, 3},
    {"ConstantDivisionByZero", "procedure main;\nvar i: Integer;\nbegin\n  i := 1 div 0;\nend;",
     ScriptError::Compile, "Division by zero", 4, 10},
    {"DivisionByZero",
     "procedure main;\nvar i, z: Integer;\nbegin\n  z := 0;\n  i := 10 div z;\nend;",
     ScriptError::Runtime, "Division by zero", 5, 11},
    {"IndexOutOfRange",
     "procedure main;\nvar a: array[1..3] of Integer;\nbegin\n  a[4] := 1;\nend;",
     ScriptError::Runtime, "out of range", 4, 4},
    {"BadConversion", "procedure main;\nvar i: Integer;\nbegin\n  i := StrToInt('12x');\nend;",
     ScriptError::Runtime, "'12x' is not a valid integer value", 4, 8},
    {"TypeMismatch", "procedure main;\nvar s: string; i: Integer;\nbegin\n  s := 'a' + i;\nend;",
     ScriptError::Runtime, "Incompatible types", 4, 12},
    {"UnhandledRaiseInCallee",
     "procedure Deep;\nbegin\n  raise Exception.Create('deep');\nend;\nprocedure main;\nbegin\n  "
     "Deep;\nend;",
     ScriptError::Runtime, "deep", 3, 3},
    {"EndlessRecursion", "procedure R;\nbegin\n  R;\nend;\nprocedure main;\nbegin\n  R;\nend;",
     ScriptError::Runtime, "Stack overflow", 3, 3},
    {"RunawayString",
     "procedure main;\nvar s: string;\nbegin\n  s := 'x';\n  while true do\n    s := s + s;\nend;",
     ScriptError::Runtime, "String too long", 6, 5},
    {"RunawayMemory",
     "procedure R;\nvar a: array[1..1000000] of Integer;\nbegin\n  R;\nend;\nprocedure "
     "main;\nbegin\n  R;\nend;",
     ScriptError::Runtime, "Out of memory", 4, 3},
    {"NoMain", "procedure other;\nbegin\nend;", ScriptError::Runtime, "Routine 'main' not found", 0,
     0},
    {"BadFormatPattern", "procedure main;\nbegin\n  Console.Writeln(Format('%d', ['text']));\nend;",
     ScriptError::Runtime, "Format '%d' invalid", 3, 19},
    // The mark takes no column.
    {"ErrorAfterByteOrderMark", "\xEF\xBB\xBFprocedure main; begin x := 1; end;",
     ScriptError::Compile, "Undeclared identifier: 'x'", 1, 23},
    {"SuccPastTheLastEnumValue",
     "type TS = (A, B);\nprocedure main;\nvar s: TS;\nbegin\n  s := B;\n  s := Succ(s);\nend;",
     ScriptError::Runtime, "Succ of B is out of range of TS", 6, 8},
    {"PredBeforeTheFirstEnumValue",
     "type TS = (A, B);\nprocedure main;\nvar s: TS;\nbegin\n  s := Pred(A);\nend;",
     ScriptError::Compile, "Pred of A is out of range of TS", 5, 8},
    {"SetElementAbove255",
     "procedure main;\nvar s: set of Byte; n: Integer;\nbegin\n  n := 256;\n  s := [n];\nend;",
     ScriptError::Runtime, "Set element 256 out of range 0..255", 5, 3},
    {"SetRangeBelowZero",
     "procedure main;\nvar s: set of Byte; n: Integer;\nbegin\n  n := -1;\n  s := [n..3];\nend;",
     ScriptError::Runtime, "Set element -1 out of range 0..255", 5, 9},
    {"SetOfIntegerRefused", "procedure main;\nvar s: set of Integer;\nbegin\nend;",
     ScriptError::Compile, "Sets hold only ordinals 0..255", 2, 8},
    {"UnknownRecordField",
     "type TP = record x: Integer; end;\nprocedure main;\nvar p: TP;\nbegin\n  p.z := 1;\nend;",
     ScriptError::Compile, "Unknown field 'z' of record", 5, 5},
    {"NestedRoutineAsProcedureValue",
     "procedure main;\n  procedure Inner;\n  begin\n  end;\nvar p: Variant;\nbegin\n  p := "
     "@Inner;\nend;",
     ScriptError::Compile, "A nested routine cannot be used as a procedure value", 7, 9},
    {"EncodeDateOfADayThatDoesNotExist",
     "procedure main;\nvar d: TDateTime;\nbegin\n  d := EncodeDate(2023, 2, 29);\nend;",
     ScriptError::Runtime, "Invalid argument to date encode", 4, 8},
    {"StrToBoolOfAnotherWord",
     "procedure main;\nvar b: Boolean;\nbegin\n  b := StrToBool('maybe');\nend;",
     ScriptError::Runtime, "'maybe' is not a valid boolean value", 4, 8},
    {"FloorBeyondInt64", "procedure main;\nvar i: Int64;\nbegin\n  i := Floor(1e300);\nend;",
     ScriptError::Runtime, "Invalid floating point operation", 4, 8},
};

// Runs the same check once for each entry of kErrors.
class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, ReportMessageRowAndColumn) {
    const ErrorCase& c = GetParam();
    // Starts empty; runMain fills it through the pointer.
    ScriptError err;
    // The output is ignored; only the error record is checked.
    runMain(c.source, &err);
    EXPECT_EQ(err.kind, c.kind);
    // Containment rather than equality, so the full message may carry more text around the
    // expected part.
    EXPECT_NE(err.message.find(c.message), std::string::npos) << err.message;
    // The message is printed on failure, so a wrong place shows which error was actually raised.
    EXPECT_EQ(err.row, c.row) << err.message;
    EXPECT_EQ(err.col, c.col) << err.message;
}

// Same naming as the programs suite; the two suites share the Language prefix, so every name must
// differ within its own table.
INSTANTIATE_TEST_SUITE_P(Language, Errors, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed compile calls only onCompileError, once, and run returns CompileError without starting
// main. A runtime failure on the same engine then calls onRuntimeError.
TEST(Language, CompileErrorReachesTheHandlerAndStopsTheRun) {
    Engine e;
    int compileCalls = 0, runtimeCalls = 0;
    e.onCompileError = [&](const ScriptError&) { ++compileCalls; };
    e.onRuntimeError = [&](const ScriptError&) { ++runtimeCalls; };
    // The if has no condition, which the compiler rejects.
    e.setSource("procedure main;\nbegin\n  if then;\nend;");
    EXPECT_EQ(e.run(), RunResult::CompileError);
    EXPECT_EQ(compileCalls, 1);
    EXPECT_EQ(runtimeCalls, 0);
    // Index 1 lies outside 0..0, which only shows when the assignment runs.
    e.setSource("procedure main;\nvar a: array[0..0] of Integer;\nbegin\n  a[1] := 0;\nend;");
    EXPECT_EQ(e.run(), RunResult::RuntimeError);
    EXPECT_EQ(runtimeCalls, 1);
}

// Globals are set up again on each run: n starts at 0 both times, so the two runs print "1" each,
// giving "11" rather than "12".
TEST(Language, GlobalsStartFreshOnEveryRun) {
    Engine e;
    auto out = test::addConsole(e);
    e.setSource("var n: Integer;\nprocedure main;\nbegin\n  n := n + 1;\n  "
                "Console.Write(IntToStr(n));\nend;");
    EXPECT_EQ(e.run(), RunResult::Ok);
    EXPECT_EQ(e.run(), RunResult::Ok);
    // Output piles up across runs on one engine, while globals do not.
    EXPECT_EQ(out->out, "11");
}

// A string shared with another variable must not change when one of them
// is appended to in place.
TEST(Language, InPlaceAppendKeepsSharedCopiesApart) {
    // Trace: each pass copies a into b and then appends to a, so after the third pass b holds the
    // value from before that append, "xy1y2", while a is "xy1y2y3". If the append wrote into text
    // still shared with b, b would come out equal to a.
    EXPECT_EQ(runMain(R"(procedure main;
var a, b: string; i: Integer;
begin
  a := 'x';
  for i := 1 to 3 do begin
    b := a;
    a := a + 'y' + IntToStr(i);
  end;
  Console.Writeln(a + ' ' + b);
end;)"),
              "xy1y2y3 xy1y2\n");
}

} // namespace
} // namespace kalvo::script
