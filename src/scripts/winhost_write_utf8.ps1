function Write-Utf8([System.IO.Stream]$stream, [string]$text) { $bytes = [System.Text.Encoding]::UTF8.GetBytes($text); $stream.Write($bytes, 0, $bytes.Length); $stream.Flush() }
