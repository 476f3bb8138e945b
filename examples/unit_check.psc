{ End-of-line check of one rectifier: reads the identity, the output and
  the alarms, compares them with the limits below and writes a report
  next to this script (unit_<serial>.txt) through TStringList.

  Headless on a line of units, one after the other:
    kalvo-cli --tcp HOST:502 script unit_check.psc --device 1 --desc kalvodef.ini
      --input "Operator=Ann" }

const
  MinVolts = 40.0;
  MaxVolts = 58.0;

var
  report: TStringList;
  problems: Integer;

procedure Check(const what: string; ok: Boolean; const value: string);
begin
  if ok then
    report.Add(what + ': ' + value + '  ok')
  else
  begin
    report.Add(what + ': ' + value + '  FAILED');
    problems := problems + 1;
  end;
end;

procedure main;
var
  operator, name: string;
  volts: Double;
begin
  problems := 0;
  operator := '';
  if not InputQuery('Unit check', 'Operator', operator) then
    operator := 'unknown';
  report := TStringList.Create;
  report.Add('Unit check of device ' + IntToStr(Device.Id));
  report.Add('Table: ' + Device.TableId);
  report.Add('Serial number: ' + IntToStr(Device.SerialNumber));
  report.Add('Checked by: ' + operator + ', ' + DateTimeToStr(Now));
  volts := Device.InputRegisterByNameAsFloat['u_out'];
  Check('Output voltage', (volts >= MinVolts) and (volts <= MaxVolts),
    FormatFloat('0.00', volts) + ' V');
  Check('Over-voltage alarm', not Device.InputStatusByName['al_ov'], 'off');
  Check('Mains alarm', not Device.InputStatusByName['al_mains'], 'off');
  Check('Relay', Device.CoilByName['coRelay'], 'on');
  if problems = 0 then
    report.Add('Result: PASSED')
  else
    report.Add('Result: ' + IntToStr(problems) + ' problem(s)');
  name := 'unit_' + IntToStr(Device.SerialNumber) + '.txt';
  report.SaveToFile(name);
  Console.Writeln(report.Text);
  Console.Writeln('Report written to ' + name);
end;
