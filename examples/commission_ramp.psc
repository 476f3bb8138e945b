{ Commissioning: ramp the output voltage set point of a KR-4810 rectifier
  from 48.0 V to 54.0 V in 1 V steps. After every step the set point is
  read back and the output voltage must settle within 1.5 V of it. When
  every step passed, the settings (with 54.0 V set) are stored in the
  device; otherwise nothing is stored.

  Run it from the Scripting tab of the device, or headless:
    kalvo-cli --tcp HOST:502 script commission_ramp.psc --device 1 --desc kalvodef.ini }

const
  StartVolts = 48.0;
  EndVolts = 54.0;
  StepVolts = 1.0;
  Tolerance = 1.5;   { V between set point and output }
  SettleMs = 8000;   { the output must follow within this }
  PollMs = 200;

{ Waits until the output is within Tolerance of setPoint, at most SettleMs;
  the last output read and the time it took come back in outNow and tookMs. }
function Settled(setPoint: Double; var outNow: Double; var tookMs: Integer): Boolean;
begin
  tookMs := 0;
  { never judged on a reading taken before the new set point could act }
  repeat
    Wait.Ms(PollMs);
    tookMs := tookMs + PollMs;
    outNow := Device.InputRegisterByNameAsFloat['u_out'];
  until (Abs(outNow - setPoint) <= Tolerance) or (tookMs >= SettleMs);
  Result := Abs(outNow - setPoint) <= Tolerance;
end;

procedure main;
var
  u, setBack, outNow: Double;
  tookMs, failures: Integer;
  line: string;
begin
  failures := 0;
  Console.Writeln('Ramp on device ' + IntToStr(Device.Id) + ' (' + Device.TableId + '), ' +
    FormatFloat('0.0', StartVolts) + ' V to ' + FormatFloat('0.0', EndVolts) + ' V');
  u := StartVolts;
  while u <= EndVolts + 0.001 do
  begin
    Device.HoldingRegisterByNameAsFloat['u_set'] := u;
    setBack := Device.HoldingRegisterByNameAsFloat['u_set'];
    line := 'set ' + FormatFloat('0.00', setBack) + ' V';
    if Abs(setBack - u) > 0.005 then
    begin
      Console.Writeln(line + '  READ BACK WRONG (asked ' + FormatFloat('0.00', u) + ' V)');
      failures := failures + 1;
    end
    else if Settled(setBack, outNow, tookMs) then
      Console.Writeln(line + ', output ' + FormatFloat('0.00', outNow) + ' V after ' +
        IntToStr(tookMs) + ' ms  ok')
    else
    begin
      Console.Writeln(line + ', output ' + FormatFloat('0.00', outNow) + ' V  NOT SETTLED in ' +
        IntToStr(SettleMs) + ' ms');
      failures := failures + 1;
    end;
    u := u + StepVolts;
  end;
  if failures = 0 then
  begin
    Device.Store;
    Console.Writeln('Ramp passed, settings stored');
  end
  else
    Console.Writeln(IntToStr(failures) + ' step(s) failed, nothing stored');
end;
