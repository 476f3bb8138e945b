{Print a block of readings with a running average and flag values outside
 the allowed band. The readings come from a small model of a rectifier
 output here; with a device attached they come from its input registers.}
const
  Count = 8;
  Nominal = 53.5;
  Band = 0.4;

var
  readings: array[1..Count] of Double;

function ReadOutputVoltage(i: Integer): Double;
begin
  // Result := Device.InputRegisterByNameAsFloat['Vout'];
  Result := Nominal + Sin(i) * 0.6;
end;

function Status(v: Double): string;
begin
  if Abs(v - Nominal) > Band then
    Result := 'OUT OF BAND'
  else
    Result := 'ok';
end;

procedure main;
var
  i, bad: Integer;
  sum: Double;
begin
  Console.Writeln('Nr  Voltage  Average  Status');
  sum := 0;
  bad := 0;
  for i := 1 to Count do
  begin
    readings[i] := ReadOutputVoltage(i);
    sum := sum + readings[i];
    if Status(readings[i]) <> 'ok' then Inc(bad);
    Console.Writeln(Format('%2d  %7.3f  %7.3f  %s', [i, readings[i], sum / i, Status(readings[i])]));
    Wait.Ms(10);
  end;
  Console.Writeln(IntToStr(bad) + ' of ' + IntToStr(Count));
  Console.Write(' readings out of band');
  Console.Writeln('Version ' + IntToStr(Version.Major) + '.' + IntToStr(Version.Minor));
end;
