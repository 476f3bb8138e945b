type TState = (Idle, Ramping, Done);
  TFlags = set of TState;
  TPoint = record x, y: Integer; name: string; tags: set of Char; end;
var pts: array of TPoint; w: Word; b: Byte;
function Total(n: Integer): Integer;
var sum: Integer;
  procedure Add(v: Integer);
  begin
    sum := sum + v;
  end;
begin
  sum := 0;
  while n > 0 do begin Add(n); Dec(n); end;
  Result := sum;
end;
procedure main;
var s: TState; f: TFlags; sl: TStringList; code: Integer; d: Double; t: string;
begin
  SetLength(pts, 2);
  pts[1].x := Total(4); pts[1].tags := ['a'..'c'];
  f := [Idle] + [Done] - [Idle];
  s := Succ(Idle);
  if (s in f) or ('b' in pts[1].tags) then w := 65535 + 1;
  b := 250; Inc(b, 10);
  case s of Idle: t := 'i'; Ramping, Done: t := 'r'; end;
  Val('12x', code, code); Val('1.5', d, code);
  Str(d:8:2, t);
  t := FormatFloat('#,##0.00;(0.00)', -1234.5) + FloatToStrF(d, ffNumber, 15, 2);
  t := StringReplace(t, '0', 'o', [rfReplaceAll, rfIgnoreCase]) + DateTimeToStr(EncodeDate(2024, 2, 29));
  sl := TStringList.Create;
  sl.Add(t); sl.Sort; sl[0] := UpCase('q');
  Console.Writeln(sl.Text + IntToStr(High(TState)) + IntToStr(Floor(-2.5)));
end;
