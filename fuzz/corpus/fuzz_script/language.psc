type TA = array[1..3] of Integer;
const K = 3;
var g: TA; s: string;
function F(n: Integer; var acc: Integer): Integer;
begin
  acc := acc + n;
  if n > 0 then Result := F(n - 1, acc) else Result := acc;
end;
procedure main;
var i, a: Integer; c: TConsole; d: Double;
begin
  c := TConsole.Create;
  for i := 1 to K do g[i] := i * i;
  case g[2] of 1..3: s := 'a'; 4, 5: s := 'b' else s := 'c' end;
  try s := s + IntToStr(F(5, a)) + Format('%d %s %.2f', [a, s, 1.5]); except on E: Exception do s := E.Message; end;
  while a > 0 do begin a := a div 2; if a = 3 then continue; end;
  repeat Inc(a) until a >= 10;
  with c do Writeln(s + IntToStr(Count) + Items[2]);
  d := a / 3; if (d > 1) and not (a in [1, 2..4]) then Console.Writeln(FloatToStr(d));
  raise Exception.Create(Copy(s, 2, 3));
end;
