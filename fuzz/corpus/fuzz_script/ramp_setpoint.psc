{Ramp an output voltage set point up in steps, waiting between steps.
 With a device attached the marked line writes the holding register.}
const
  StartVoltage = 48.0;
  EndVoltage = 54.0;
  StepVoltage = 1.5;
  StepTimeMs = 50;

procedure SetOutputVoltage(v: Double);
begin
  // Device.HoldingRegisterByNameAsFloat['Vout_set'] := v;
  Console.Writeln(Format('%6.2f s  set point %5.1f V', [RunTime, v]));
end;

procedure main; {Mandatory procedure, Program entry point}
var
  v: Double;
  steps: Integer;
  t: TTimer;
begin
  t := TTimer.Create;
  v := StartVoltage;
  steps := 0;
  while v <= EndVoltage do
  begin
    SetOutputVoltage(v);
    Wait.Ms(StepTimeMs);
    v := v + StepVoltage;
    Inc(steps);
  end;
  Console.Writeln(Format('%d steps, ramp took at least %d ms', [steps, steps * StepTimeMs]));
  if t.Time < steps * StepTimeMs / 1000 then
    Console.Writeln('timer ran slow!');
end;
