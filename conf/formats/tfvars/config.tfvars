# Example configuration of quorv in tfvars form: HCL with sections as object values.
RunMode         = "debug"
PrintConfig     = false
ReloadFrequency = ""
ExcelHeader     = ["抽油机", "RTU", "电参模块"]
Swagger         = true

HTTP = {
  Host             = "127.0.0.1"
  Port             = 8080
  CertFile         = ""
  KeyFile          = ""
  ShutdownTimeout  = 10
  MaxContentLength = 67108864
  MaxLoggerLength  = 4096
}

CORS = {
  Enable           = false
  AllowOrigins     = ["*"]
  AllowMethods     = ["GET", "POST", "PUT", "DELETE", "OPTIONS"]
  AllowHeaders     = ["Content-Type", "x-request-project"]
  AllowCredentials = false
  MaxAge           = 7200
}

GZIP = {
  Enable             = false
  ExcludedExtentions = [".png", ".gif", ".jpeg", ".jpg"]
  ExcludedPaths      = []
}

Log = {
  Level         = 4
  Format        = "text"
  Output        = "stderr"
  OutputFile    = "logs/quorv.log"
  MaxAge        = 0
  RotationTime  = 1440
  RotationSize  = 104857600
  RotationCount = 7
  EnableHook    = false
}

Redis = {
  Type     = ""
  Addrs    = ["127.0.0.1:6379"]
  Password = ""
  PoolSize = 10
}

API = {
  Schema  = "http"
  Host    = "127.0.0.1:8090"
  Timeout = 60
}

Ops = {
  Enable = false
  Prefix = "/-/"
  Port   = 0
}

Export = {
  Concurrency  = 0
  Queue        = 0
  QueueTimeout = 0
}
