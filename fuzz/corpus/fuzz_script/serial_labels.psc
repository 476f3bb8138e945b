{Build label texts for a batch of serial numbers typed in by the operator
 and check each one; a bad entry is reported and skipped.}
function CheckSerial(const s: string): Integer;
var
  i: Integer;
begin
  if Length(s) <> 8 then
    raise Exception.Create('serial "' + s + '" must have 8 digits');
  for i := 1 to Length(s) do
    if not (s[i] in ['0'..'9']) then
      raise EConvertError.Create('serial "' + s + '" has a non-digit at ' + IntToStr(i));
  Result := StrToInt(s);
end;

procedure main;
var
  line, labels: string;
  n, ok: Integer;
begin
  ok := 0;
  line := '';
  while InputQuery('Labels', 'Serial number (empty line ends)', line) do
  begin
    if Trim(line) = '' then break;
    try
      n := CheckSerial(Trim(line));
      labels := labels + Format('SN %.8d / %s', [n, IntToHex(n, 8)]) + #10;
      Inc(ok);
    except
      on E: Exception do Console.Writeln('skipped: ' + E.Message);
    end;
    line := '';
  end;
  Console.Write(labels);
  ShowMessage(IntToStr(ok) + ' labels made');
end;
