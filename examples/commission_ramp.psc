{ Commissioning: ramp the output voltage set point of a KR-4810 rectifier
  from 48.0 V to 54.0 V in 1 V steps. After every step the set point is
  read back and the output voltage must follow within 1.5 V; then the
  settings are stored in the device.

  Run it from the Scripting tab of the device, or headless:
    kalvo-cli --tcp HOST:502 script commission_ramp.psc --device 1 --desc kalvodef.ini }

const
  StartVolts = 48.0;
  EndVolts = 54.0;
  StepVolts = 1.0;
  Tolerance = 1.5;

procedure main;
var
  u, setBack, outNow: Double;
  failures: Integer;
begin
  failures := 0;
  Console.Writeln('Ramp on device ' + IntToStr(Device.Id) + ' (' + Device.TableId + ')');
  u := StartVolts;
  while u <= EndVolts do
  begin
    Device.HoldingRegisterByNameAsFloat['u_set'] := u;
    setBack := Device.HoldingRegisterByNameAsFloat['u_set'];
    { the output follows the set point within a few polls }
    Wait.Ms(600);
    outNow := Device.InputRegisterByNameAsFloat['u_out'];
    Console.Write('set ' + FormatFloat('0.00', setBack) + ' V, output ' +
      FormatFloat('0.00', outNow) + ' V');
    if Abs(outNow - setBack) > Tolerance then
    begin
      Console.Writeln('  OUT OF TOLERANCE');
      failures := failures + 1;
    end
    else
      Console.Writeln('  ok');
    u := u + StepVolts;
  end;
  if failures = 0 then
  begin
    Device.Store;
    Console.Writeln('Ramp passed, settings stored');
  end
  else
    Console.Writeln(IntToStr(failures) + ' steps out of tolerance, nothing stored');
end;
