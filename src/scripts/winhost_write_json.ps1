Write-Utf8 ([Console]::OpenStandardOutput()) $json
